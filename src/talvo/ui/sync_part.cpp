/*
 * Runs the phone sync in a background worker and shows its state in a label. The worker only
 * pushes reports into a shared mailbox; a repeating timer empties it from the event loop, so the
 * label and the rest of the program are updated there and not from the worker's callback. Until
 * start_sync has created the worker, sync_now and stop do nothing.
 */
#include "talvo/ui/sync_part.h"

#include <QEvent>
#include <QLabel>

#include "talvo/store/settings.h"
#include "talvo/support/text.h"
#include "talvo/ui/widgets.h"
#include "talvo/ui/window.h"
#include "talvo/web/pairing.h"

namespace talvo::ui {

namespace {

// Counted in code points. The failure prefix takes 14, so an error of up to 10 still fits and a
// longer one gives way to the short text.
constexpr std::size_t LABEL_MAX_CHARS = 24;
constexpr char LABEL_FAILED_SHORT[] = "スマホと同期できていません（クリックで詳細）";
constexpr char FAILED_FG[] = "#FFB4A8";

// Python-like slice of code points [from, to): never fails on short text.
std::string slice(std::string_view s, std::size_t from, std::size_t to) {
    const auto cps = text::code_points(s);
    std::vector<char32_t> part;
    for (std::size_t i = from; i < to && i < cps.size(); ++i) part.push_back(cps[i]);
    return text::encode(part);
}

}  // namespace

SyncPart::SyncPart(App& app, QLabel* label, StartWorker start_worker)
    : sync_label(label), app_(app), start_worker_(std::move(start_worker)) {
    if (!start_worker_) start_worker_ = sync_worker_starter();
}

// Destroying the worker ends its thread and waits for it.
SyncPart::~SyncPart() { stop(); }

void SyncPart::start_after_first_paint(QWidget* main_window) {
    // The paint finishes first: the worker starts from the event loop right after it.
    new FirstPaint(main_window, [this, main_window] { app_.later(0, main_window, [this] { start_sync(); }); });
}

namespace {

class ThreadSync final : public BackgroundSync {
public:
    ThreadSync(const std::filesystem::path& db_path, std::function<void(const SyncReport&)> on_result)
        : worker_(db_path, std::move(on_result)) {
        worker_.start();
    }
    void sync_now() override { worker_.sync_now(); }
    void stop() override { worker_.stop(); }

private:
    SyncWorker worker_;
};

}  // namespace

StartWorker sync_worker_starter() {
    return [](const std::filesystem::path& db_path, std::function<void(const SyncReport&)> on_result) {
        return std::make_unique<ThreadSync>(db_path, std::move(on_result));
    };
}

void SyncPart::start_sync() {
    if (worker) return;
    // The mailbox must exist before the worker, which may report at once. The callback holds its
    // own share, so the box lives as long as the callback does.
    sync_box = std::make_shared<Mailbox<SyncReport>>();
    worker = start_worker_(app_.database().path, [box = sync_box](const SyncReport& st) { box->push(st); });
    app_.later(SYNC_POLL_MS, sync_label, [this] { poll_sync_box(); });
}

void SyncPart::poll_sync_box() {
    if (sync_box)
        for (const auto& st : sync_box->take_all()) on_sync_result(st);
    // Each poll arms the next one; the chain ends when worker is null.
    if (worker) app_.later(SYNC_POLL_MS, sync_label, [this] { poll_sync_box(); });
}

void SyncPart::sync_now() {
    if (!worker) return;
    worker->sync_now();
    // This text stays until the next report redraws the label.
    sync_label->setText(QStringLiteral("スマホと同期中…"));
}

void SyncPart::on_sync_result(const SyncReport& st) {
    // Must be stored before the label is refreshed, because sync_text reads it.
    sync_state = st;
    refresh_sync_label();
    if (st.ok && st.result.received != 0) {
        app_.data_changed(Data::records | Data::plans);
        app_.refresh_guide();
    }
    app_.data_changed(Data::sync_state);
}

// The order decides: no pairing hides an old failure, and a failure hides the last success. Before
// the first report, a stored success time is shown; from "2024-05-07 09:30:00" the slice takes
// "09:30".
std::string SyncPart::sync_text() {
    DB& db = app_.database();
    if (!is_paired(db)) return "スマホ：未連携";
    if (sync_state && !sync_state->ok) return "スマホと同期できていません：" + sync_state->error;
    if (const auto last = settings::sync_last_ok(db)) return "スマホと同期済み（" + slice(*last, 11, 16) + "）";
    return "スマホと同期の準備中…";
}

void SyncPart::refresh_sync_label() {
    const std::string full = sync_text();
    const std::string shown = text::length(full) <= LABEL_MAX_CHARS ? full : LABEL_FAILED_SHORT;
    sync_label->setText(qs(shown));
    // Failure is recognised by this phrase in the full text, so rewording the message in sync_text
    // must change it here too.
    const bool failing = full.find("できていません") != std::string::npos;
    sync_label->setStyleSheet(
        QStringLiteral("color: %1; padding: 0px 20px;").arg(QLatin1String(failing ? FAILED_FG : "white")));
}

void SyncPart::stop() {
    if (worker) worker->stop();
}

}  // namespace talvo::ui
