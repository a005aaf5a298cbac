/*
 * Opens a page in the browser and warns in the window if that fails. The opener's callback and the
 * polling share one Report, which stays alive as long as either holds it; check_later schedules
 * itself again until a result is there.
 */
#include "talvo/ui/page_opener.h"

#include <QPointer>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "talvo/outputs/print_html.h"
#include "talvo/ui/main_menu.h"
#include "talvo/ui/window.h"

namespace talvo::ui {

namespace {

// The opener's report, handed from its thread to the UI thread.
class Report {
public:
    void set(bool opened) {
        std::lock_guard lock(m_);
        opened_ = opened;
    }
    // Empty means no report yet, which is different from a reported failure (false).
    std::optional<bool> get() const {
        std::lock_guard lock(m_);
        return opened_;
    }

private:
    mutable std::mutex m_;
    std::optional<bool> opened_;
};

// Polling ends without a warning once the window is gone. Each round moves the report and path on
// to the next, hence the mutable lambda.
void check_later(QPointer<Window> w, std::shared_ptr<const Report> report, std::filesystem::path page) {
    if (!w) return;
    w->app->later(PAGE_CHECK_MS, w, [w, report, page = std::move(page)]() mutable {
        const auto opened = report->get();
        if (!opened) return check_later(w, std::move(report), std::move(page));
        if (!*opened)
            w->warn(QStringLiteral("ブラウザでページを開けませんでした。次のファイルを開いて印刷してください：\n") +
                    QString::fromStdU16String(page.u16string()));
    });
}

}  // namespace

void show_page(Window& w, std::string_view html, std::string_view file_name) {
    auto report = std::make_shared<Report>();
    auto page = open_in_browser(html, file_name, [report](bool opened) { report->set(opened); });
    check_later(&w, std::move(report), std::move(page));
}

}  // namespace talvo::ui
