/*
 * Carries an update from the version check through the download to the swap. Worker lambdas make
 * the blocking calls and post UpdateMessage values into box_; poll takes them out on the
 * user-interface thread and passes them to handle, which changes the widgets. The constructor
 * starts the check, a newer version enables the button, go starts the download through the same
 * box_, and the finished download leads to hand_over. polling_ keeps the chain of timers going
 * until the swap has been started or the window is destroyed.
 */
#include "talvo/ui/update_win.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

#include "talvo/platform/platform.h"
#include "talvo/support/build_info.h"

namespace talvo::ui {

namespace {

constexpr int POLL_MS = 300;

QString running_line() { return QStringLiteral("いまの版：%1").arg(QLatin1String(APP_VERSION)); }

// The update core, each transfer on a client of its own that a stop request aborts.
class NetUpdater final : public Updater {
public:
    UpdateInfo check_latest(std::stop_token stop) override {
        http::Client client;
        // Declared after client and so destroyed before it: the callback's destructor waits for an
        // abort running on another thread, which still finds client alive. If stop was requested
        // earlier, the callback runs right here, before the transfer begins.
        std::stop_callback abort(stop, [&] { client.abort(); });
        return talvo::check_latest(APP_VERSION, UpdateNetwork{&client, {}});
    }
    std::filesystem::path download(const UpdateInfo& info, const Progress& progress, std::stop_token stop) override {
        http::Client client;
        std::stop_callback abort(stop, [&] { client.abort(); });
        return talvo::download(info, progress, UpdateNetwork{&client, {}});
    }
    bool can_self_update() override { return talvo::can_self_update(); }
    std::string self_update_refusal() override { return talvo::self_update_refusal(); }
    void start_swap(const std::filesystem::path& new_exe, const std::filesystem::path& target) override {
        talvo::start_swap(new_exe, target);
    }
};

}  // namespace

std::shared_ptr<Updater> net_updater() { return std::make_shared<NetUpdater>(); }

// The updater is used as given, without the default that UpdateNotice puts in for null, so the
// caller must pass a real one.
UpdateWin::UpdateWin(App* app_, std::shared_ptr<Updater> updater)
    : Window(app_, QStringLiteral("ソフトの更新")), updater_(std::move(updater)) {
    auto* root = root_layout();
    text = new QLabel(this);
    text->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    text->setWordWrap(true);
    text->setFixedWidth(460);
    say(running_line() + QStringLiteral("\n新しい版があるか確かめています…"));
    root->addWidget(text);

    bar = new QProgressBar(this);
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(false);
    bar->setFixedWidth(420);
    root->addSpacing(10);
    root->addWidget(bar, 0, Qt::AlignHCenter);
    root->addSpacing(10);

    // "更新する" at the left of the row that ends with "閉じる".
    add_close_row();
    go_button = new QPushButton(QStringLiteral("更新する"), this);
    go_button->setEnabled(false);
    // add_close_row has just appended its row, so the last item of the root layout is that row.
    if (auto* row = qobject_cast<QHBoxLayout*>(root->itemAt(root->count() - 1)->layout()))
        row->insertWidget(0, go_button);
    on_click(go_button, [this] { go(); });

    // The lambda holds its own shared_ptr to the updater instead of this, so the worker touches no
    // member of the window.
    run_worker([updater = updater_](std::stop_token stop,
                                    const auto&) { return UpdateMessage::checked(updater->check_latest(stop)); },
               MSG_UPDATE_CHECK_FAILED);
    app->later(POLL_MS, this, [this] { poll(); });
}

UpdateWin::~UpdateWin() = default;

// Every std::exception from work ends as a message, so the window learns of a failure the same way
// as of a success. work may post messages of its own before it returns the last one, as the
// download does with its progress. fallback is kept as a bare pointer and must outlive the thread.
void UpdateWin::run_worker(Work work, const char* fallback) {
    box_.start(
        [work = std::move(work), fallback](std::stop_token stop, const BackgroundTask<UpdateMessage>::Post& post) {
            try {
                post(work(stop, post));
            } catch (const UpdateError& e) {
                post(UpdateMessage::error(e.message()));
            } catch (const std::exception&) {
                post(UpdateMessage::error(fallback));
            }
        });
}

void UpdateWin::poll() {
    // A hand-over ends polling, even with messages left.
    while (polling_) {
        const auto m = box_.take();
        if (!m) break;
        handle(*m);
    }
    // With polling_ false no new timer is set, and one still pending finds the loop above closed
    // and does nothing.
    if (polling_) app->later(POLL_MS, this, [this] { poll(); });
}

void UpdateWin::handle(const UpdateMessage& m) {
    switch (m.kind) {
        case UpdateMessage::Kind::checked:
            // Kept even when it is not newer, which is why show_error tests both latest and its
            // newer flag.
            latest = m.info;
            if (m.info.newer) {
                say(running_line() + QStringLiteral("\n新しい版：%1\n\n").arg(qs(m.info.version)) +
                    QStringLiteral("「更新する」を押すと、新しい版をダウンロードして入れ替え、Talvoを開き直します。"
                                   "入力したデータはそのまま残ります。"));
                go_button->setEnabled(true);
            } else {
                say(running_line() + QStringLiteral("\nいまの版が最新です。"));
            }
            break;
        case UpdateMessage::Kind::progress:
            // Rounded, not cut off: a fraction of 0.456 gives 46, where a plain cast would give
            // 45.
            bar->setValue(static_cast<int>(std::lround(m.fraction * 100)));
            break;
        case UpdateMessage::Kind::downloaded:
            hand_over(m.path);
            break;
        case UpdateMessage::Kind::error:
            show_error(m.text);
            break;
    }
}

void UpdateWin::say(const QString& message) {
    text->setText(message);
    // A label that wraps at a fixed width does not make its window grow with its lines on its own.
    text->setMinimumHeight(text->heightForWidth(text->width()));
}

void UpdateWin::show_error(const std::string& message) {
    say(qs(message));
    // Nothing of a refused download stays on the bar, so that it never looks complete.
    bar->setValue(0);
    // After a failed check latest is empty and the button stays off; after a failed download it is
    // still set, so the user can try again.
    go_button->setEnabled(latest && latest->newer);
}

void UpdateWin::hand_over(const std::filesystem::path& new_exe) {
    say(QStringLiteral("入れ替えのため、Talvoをいったん閉じて、自動で開き直します。"));
    repaint();  // seen before the program closes
    try {
        updater_->start_swap(new_exe, platform::executable_path());
    } catch (const UpdateError& e) {
        show_error(e.message());  // the program stays open, so the user can try again
        return;
    }
    // Set once start_swap has succeeded; after a refusal polling goes on, because a new download
    // needs it.
    polling_ = false;
    app->main_widget()->close();
}

void UpdateWin::go() {
    if (!updater_->can_self_update()) {
        warn(qs(updater_->self_update_refusal()));
        return;
    }
    if (!latest) return;
    // Off while the download runs, so that a second click cannot start another; show_error turns
    // it on again.
    go_button->setEnabled(false);
    bar->setValue(0);
    say(QStringLiteral("新しい版 %1 をダウンロードしています…").arg(qs(latest->version)));
    run_worker(
        [updater = updater_, info = *latest](std::stop_token stop, const BackgroundTask<UpdateMessage>::Post& post) {
            const Progress progress = [&post](std::uint64_t received, std::uint64_t total) {
                // Both counts become double before the division: 512 of 2048 bytes gives 0.25,
                // where integer division would give 0.
                post(UpdateMessage::progress(double(received) / double(total)));
            };
            return UpdateMessage::downloaded(updater->download(info, progress, stop));
        },
        MSG_DOWNLOAD_FAILED);
}

void UpdateWin::destroy() {
    polling_ = false;
    box_.request_stop();  // the transfer ends now; the thread is joined when the window goes
    Window::destroy();
}

}  // namespace talvo::ui
