#include "talvo/ui/update_notice.h"

#include <QLabel>

#include "talvo/ui/main_menu.h"

namespace talvo::ui {

namespace {
constexpr int POLL_MS = 1000;
}

UpdateNotice::UpdateNotice(MainMenu& menu, std::shared_ptr<Updater> updater)
    : menu_(menu), updater_(updater ? std::move(updater) : net_updater()) {}

// A check still running is aborted, and its thread ends before the notice goes.
UpdateNotice::~UpdateNotice() = default;

void UpdateNotice::check_update_in_background() {
    update_box.start([updater = updater_](std::stop_token stop, const BackgroundTask<UpdateInfo>::Post& post) {
        try {
            post(updater->check_latest(stop));
        } catch (const std::exception&) {
            // No notice is all a failed check shows.
        }
    });
    menu_.later(POLL_MS, &menu_, [this] { poll_update_box(); });
}

void UpdateNotice::poll_update_box() {
    const auto info = update_box.take();
    if (!info) {
        menu_.later(POLL_MS, &menu_, [this] { poll_update_box(); });
        return;
    }
    if (info->newer)
        menu_.update_label->setText(QStringLiteral("新しい版 %1 があります（クリックで更新）").arg(qs(info->version)));
}

Window* UpdateNotice::open_window() { return menu_.open<UpdateWin>(updater_); }

}  // namespace talvo::ui
