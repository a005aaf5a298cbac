/*
 * Drives the update window and the main window's update notice against a scripted updater, with no
 * network and no real swap. Checks and downloads run off the UI thread, and their results show
 * only when a polling timer picks them up. Those timers go into a list that the tests fire by
 * hand, so a test waits by firing the newest poll until the widgets change. The script is set
 * before the step that starts a worker, because its plain fields are read without a lock.
 */
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <atomic>
#include <mutex>

#include "talvo/platform/platform.h"
#include "talvo/support/build_info.h"
#include "talvo/ui/update_notice.h"
#include "talvo/ui/update_win.h"
#include "test_ui_support.h"

namespace talvo::testing {
namespace {

using namespace std::chrono_literals;
using ui::qs;

// The window's check messages start with this line, so the expected texts are built on it.
const QString VERSION_LINE = QStringLiteral("いまの版：%1").arg(QLatin1String(APP_VERSION));
// Serves both as the fake's refusal and as the expected warning, so the test shows that the
// updater's own words reach the user.
const QString DEV_REFUSAL = QStringLiteral("この画面からの更新は、配布用の Talvo.exe で動かしているときだけ使えます。");

// Looks every 2 ms for up to 10 seconds, then once more, so a condition that comes true during the
// last sleep still counts. It fires no timers, so by itself it suits only what a worker thread
// changes.
bool wait_until(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return done();
}

// The network as the windows see it, scripted by the test.
class FakeUpdater final : public ui::Updater {
public:
    // The closing flag decides what the window does: true offers the version, false reports that
    // the current one is the newest.
    std::function<UpdateInfo()> check = [] { return UpdateInfo{"9.1.0", "https://x/u.zip", "ab", 0, true}; };
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_steps;
    std::optional<std::string> download_error;
    bool wait_for_stop = false;  // the download runs until it is abandoned
    bool self_update = true;
    std::optional<std::string> swap_error;

    // Atomic because workers write these while the test thread reads them.
    std::atomic<int> checks_done{0}, downloads{0};
    std::atomic<bool> downloading{false}, abandoned{false};
    std::mutex mutex;
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> swaps;

    UpdateInfo check_latest(std::stop_token) override {
        // Counts in a destructor so that a check that throws is counted like one that returns; the
        // failed-check test waits on this.
        struct Done {
            std::atomic<int>& n;
            ~Done() { ++n; }
        } done{checks_done};
        return check();
    }
    std::filesystem::path download(const UpdateInfo&, const Progress& progress, std::stop_token stop) override {
        ++downloads;
        // Progress is reported before any wait or error, so a download can fill the bar and still
        // fail.
        for (const auto& [got, total] : progress_steps) progress(got, total);
        if (wait_for_stop) {
            // Tells the test that the worker is inside the download, so that closing the window
            // really interrupts one.
            downloading = true;
            while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
            // Set before the throw, so it is already visible once the worker has been joined.
            abandoned = true;
            throw UpdateError(MSG_DOWNLOAD_FAILED);
        }
        if (download_error) throw UpdateError(*download_error);
        // No file is written; the path only has to turn up again as the first argument of the
        // swap.
        return "/tmp/talvo_update_1/talvo.new";
    }
    bool can_self_update() override { return self_update; }
    std::string self_update_refusal() override { return DEV_REFUSAL.toStdString(); }
    void start_swap(const std::filesystem::path& new_exe, const std::filesystem::path& target) override {
        // Throws before recording, so a hand-over that failed leaves no entry in swaps.
        if (swap_error) throw UpdateError(*swap_error);
        std::lock_guard lock(mutex);
        swaps.emplace_back(new_exe, target);
    }
};

// Counts the close requests a widget receives.
class CloseSpy final : public QObject {
public:
    int closes = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Close) ++closes;
        // Returning false lets the event go on to the widget, so counting does not stop the close.
        return false;
    }
};

class UpdateUi : public UiTest {
protected:
    ui::MainMenu& make() {
        ui::MainMenuOptions o;
        o.prompter = prompter;
        o.later = timers.later();
        // The fixture keeps its own pointer to the same updater, so a test can change the script
        // after the window exists.
        o.updater = fake;
        menu = std::make_unique<ui::MainMenu>(*db, std::move(o));
        menu->installEventFilter(&spy);
        return *menu;
    }
    ui::UpdateWin* open_window() {
        click(menu.get(), QStringLiteral("ソフトの更新（いまの版 %1）").arg(QLatin1String(APP_VERSION)));
        // Finds the window by type, so an earlier one must be destroyed and its deletion flushed
        // before another is opened.
        auto* w = menu->findChild<ui::UpdateWin*>();
        EXPECT_NE(w, nullptr);
        return w;
    }
    // Runs the newest timer of that interval, as the event loop would, until `done` holds.
    bool poll_until(int ms, const std::function<bool()>& done) {
        return wait_until([&] {
            // Searches from the back because fired timers stay in the list and a poll that goes on
            // appends a new one. The decrement inside the condition keeps the unsigned index
            // valid, also for an empty list.
            for (std::size_t i = timers.pending.size(); i-- > 0;)
                if (timers.pending[i].ms == ms) {
                    last_fired = i;
                    timers.fire(i);
                    break;
                }
            return done();
        });
    }
    static QString label(ui::UpdateWin* w) { return w->text->text(); }
    // Whether the last poll run set no further timer.
    bool polling_ended() const { return timers.pending.size() == last_fired + 1; }

    std::shared_ptr<FakeUpdater> fake = std::make_shared<FakeUpdater>();
    CloseSpy spy;
    // Index of the timer poll_until fired last. If index 3 was fired and the list still holds 4
    // entries, polling has ended; a fifth entry means it was set again.
    std::size_t last_fired = 0;
};

TEST_F(UpdateUi, ANewerVersionIsOfferedAndItsDownloadHandsOverAndClosesTheProgram) {
    make();
    auto* w = open_window();
    EXPECT_EQ(w->windowTitle(), QStringLiteral("ソフトの更新"));
    EXPECT_EQ(label(w), VERSION_LINE + QStringLiteral("\n新しい版があるか確かめています…"));
    EXPECT_FALSE(w->go_button->isEnabled());
    EXPECT_EQ(w->bar->maximum(), 100);

    ASSERT_TRUE(poll_until(300, [&] { return w->go_button->isEnabled(); }));
    EXPECT_EQ(
        label(w),
        VERSION_LINE + QStringLiteral("\n新しい版：9.1.0\n\n「更新する」を押すと、新しい版をダウンロードして入れ替え、"
                                      "Talvoを開き直します。入力したデータはそのまま残ります。"));

    fake->progress_steps = {{1, 4}, {3, 4}};
    click(w, QStringLiteral("更新する"));
    EXPECT_FALSE(w->go_button->isEnabled());
    EXPECT_EQ(label(w), QStringLiteral("新しい版 9.1.0 をダウンロードしています…"));
    ASSERT_TRUE(poll_until(300, [&] { return spy.closes > 0; }));
    EXPECT_EQ(label(w), QStringLiteral("入れ替えのため、Talvoをいったん閉じて、自動で開き直します。"));
    // The last step was 3 of 4, which is 75 on a bar that runs to 100.
    EXPECT_EQ(w->bar->value(), 75);
    ASSERT_EQ(fake->swaps.size(), 1u);
    EXPECT_EQ(fake->swaps[0].first, "/tmp/talvo_update_1/talvo.new");
    // The file to be replaced is the executable that is running now.
    EXPECT_EQ(fake->swaps[0].second, platform::executable_path());
    EXPECT_TRUE(prompter->shown.empty());  // closes without asking
    EXPECT_TRUE(polling_ended());
}

TEST_F(UpdateUi, TheCheckSaysWhenThisIsTheNewestOrWhyItFailed) {
    struct Case {
        const char* name;
        std::function<UpdateInfo()> check;
        QString expected;
    };
    // An UpdateError shows its own text, while any other exception shows the general check message
    // instead of its "boom".
    const std::vector<Case> cases = {
        {"newest",
         [] {
             return UpdateInfo{APP_VERSION, "https://x", "ab", 0, false};
         },
         VERSION_LINE + QStringLiteral("\nいまの版が最新です。")},
        {"offline", []() -> UpdateInfo { throw UpdateError(MSG_UPDATE_CHECK_FAILED); },
         QStringLiteral("更新の確認ができませんでした。インターネットの接続を確認してください。")},
        {"unexpected", []() -> UpdateInfo { throw std::runtime_error("boom"); }, qs(MSG_UPDATE_CHECK_FAILED)},
    };
    make();
    for (const auto& c : cases) {
        fake->check = c.check;
        auto* w = open_window();
        ASSERT_TRUE(poll_until(300, [&] { return label(w) == c.expected; }))
            << c.name << ": " << label(w).toStdString();
        EXPECT_FALSE(w->go_button->isEnabled()) << c.name;
        // The next round needs a new window, since opening it is what starts a check with the next
        // script.
        w->destroy();
        flush_deletes();
    }
    EXPECT_TRUE(prompter->shown.empty());
}

TEST_F(UpdateUi, AFailedDownloadOrHandOverShowsItsMessageAndLetsTheUserTryAgain) {
    make();
    auto* w = open_window();
    ASSERT_TRUE(poll_until(300, [&] { return w->go_button->isEnabled(); }));
    // The whole archive arrived and then failed its digest: the bar does not stay full.
    fake->progress_steps = {{1, 2}, {2, 2}};
    fake->download_error = MSG_DOWNLOAD_CORRUPT;
    click(w, QStringLiteral("更新する"));
    // The click disables the button, so its being enabled again marks the end of the failed
    // attempt.
    ASSERT_TRUE(poll_until(300, [&] { return w->go_button->isEnabled(); }));
    EXPECT_EQ(label(w), qs(MSG_DOWNLOAD_CORRUPT));
    EXPECT_EQ(w->bar->value(), 0);

    // A swapper that cannot start leaves the program open.
    fake->download_error.reset();
    fake->swap_error = MSG_SWAP_NOT_STARTED;
    click(w, QStringLiteral("更新する"));
    // No timer has fired since the click, so this is the bar's state before any progress of the
    // second try.
    EXPECT_EQ(w->bar->value(), 0);
    ASSERT_TRUE(poll_until(300, [&] { return w->go_button->isEnabled(); }));
    EXPECT_EQ(label(w), qs(MSG_SWAP_NOT_STARTED));
    EXPECT_EQ(w->bar->value(), 0);
    // The second try downloads again instead of reusing the first result.
    EXPECT_EQ(fake->downloads, 2);
    EXPECT_EQ(spy.closes, 0);
}

TEST_F(UpdateUi, TheWindowGrowsToShowEveryLineOfItsMessage) {
    make();
    auto* w = open_window();
    auto fits = [&](const char* when) {
        // Delivers the pending layout requests at once, so the sizes below belong to the current
        // message without running the event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // The height the wrapped text needs at its present width, which can be more than its count
        // of line breaks suggests.
        const int needed = w->text->heightForWidth(w->text->width());
        EXPECT_GE(w->text->height(), needed) << when << ": " << label(w).toStdString();
        EXPECT_TRUE(w->rect().contains(w->text->geometry())) << when;
        EXPECT_GE(w->bar->y(), w->text->y() + needed) << when;  // nothing covers the last line
        EXPECT_TRUE(w->rect().contains(w->go_button->geometry())) << when;
    };
    fits("checking");
    ASSERT_TRUE(poll_until(300, [&] { return w->go_button->isEnabled(); }));
    // Three line breaks make four lines, one of them blank, so this case is taller than the
    // two-line message before it.
    ASSERT_EQ(label(w).count(QLatin1Char('\n')), 3);
    fits("newer version offered");
    fake->download_error = std::string(MSG_DOWNLOAD_CORRUPT) + "\n" + MSG_DOWNLOAD_CORRUPT + "\n" + MSG_DOWNLOAD_FAILED;
    click(w, QStringLiteral("更新する"));
    ASSERT_TRUE(poll_until(300, [&] { return w->go_button->isEnabled(); }));
    fits("a long error");
}

TEST_F(UpdateUi, ACopyThatCannotReplaceItselfSaysHowItIsUpdatedAndDownloadsNothing) {
    fake->self_update = false;
    make();
    auto* w = open_window();
    // The check still runs and offers the version; the refusal comes only on the click.
    ASSERT_TRUE(poll_until(300, [&] { return w->go_button->isEnabled(); }));
    click(w, QStringLiteral("更新する"));
    EXPECT_EQ(prompter->texts("warn"), std::vector<std::string>{DEV_REFUSAL.toStdString()});
    EXPECT_EQ(prompter->shown.at(0).title, QStringLiteral("Talvo"));
    EXPECT_TRUE(w->go_button->isEnabled());
    EXPECT_EQ(fake->downloads, 0);
}

TEST_F(UpdateUi, ClosingTheWindowDuringADownloadAbandonsIt) {
    make();
    auto* w = open_window();
    ASSERT_TRUE(poll_until(300, [&] { return w->go_button->isEnabled(); }));
    // Set only after the check has finished, just before the click that starts the download.
    fake->wait_for_stop = true;
    click(w, QStringLiteral("更新する"));
    ASSERT_TRUE(wait_until([&] { return fake->downloading.load(); }));
    // Becomes null when the window is deleted, which a plain pointer could not show.
    QPointer<ui::UpdateWin> gone = w;
    press_key(w, Qt::Key_Escape);
    flush_deletes();  // joins the worker, which only ends when told to stop
    EXPECT_TRUE(gone.isNull());
    EXPECT_TRUE(fake->abandoned);
    for (std::size_t i = 0; i < timers.pending.size(); ++i) timers.fire(i);  // later polls find no window
    EXPECT_TRUE(fake->swaps.empty());
    EXPECT_EQ(spy.closes, 0);
    EXPECT_TRUE(prompter->shown.empty());
}

// The main window's quiet check, 1500 ms after start, and its banner notice.
class UpdateBanner : public UpdateUi {
protected:
    void start_check() {
        std::size_t i = 0;
        while (i < timers.pending.size() && timers.pending[i].ms != 1500) ++i;
        // Stops the helper before an index past the end is fired when no such timer was set.
        ASSERT_LT(i, timers.pending.size());
        timers.fire(i);
    }
};

TEST_F(UpdateBanner, ANewerVersionShowsTheNoticeAndAClickOpensTheUpdateWindow) {
    make();
    EXPECT_TRUE(menu->update_label->text().isEmpty());
    start_check();
    ASSERT_TRUE(poll_until(1000, [&] { return !menu->update_label->text().isEmpty(); }));
    EXPECT_EQ(menu->update_label->text(), QStringLiteral("新しい版 9.1.0 があります（クリックで更新）"));
    EXPECT_TRUE(polling_ended());

    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    // The release alone is sent, with no press before it, and has to be enough to open the window.
    send(menu->update_label, release);
    EXPECT_NE(menu->findChild<ui::UpdateWin*>(), nullptr);
}

TEST_F(UpdateBanner, NoNoticeWithoutANewerVersionAndNoWordOfAFailedCheck) {
    make();
    fake->check = [] { return UpdateInfo{APP_VERSION, "https://x", "ab", 0, false}; };
    start_check();
    // Waits for the result to lie in the box without firing a timer, so the single poll below is
    // certain to find it.
    ASSERT_TRUE(wait_until([&] { return !menu->update_notice->update_box.empty(); }));
    const auto before = timers.pending.size();
    timers.fire(before - 1);
    EXPECT_EQ(timers.pending.size(), before);  // a result ends polling
    EXPECT_TRUE(menu->update_label->text().isEmpty());

    fake->check = []() -> UpdateInfo { throw UpdateError(MSG_UPDATE_CHECK_FAILED); };
    // Called directly, so the second check needs no further start timer.
    menu->update_notice->check_update_in_background();
    // The count includes the first check, so 2 means that the failing one has run too.
    ASSERT_TRUE(wait_until([&] { return fake->checks_done == 2; }));
    for (int round = 0; round < 3; ++round) {
        const auto n = timers.pending.size();
        timers.fire(n - 1);
        ASSERT_EQ(timers.pending.size(), n + 1);  // nothing came: it polls again a second later
        EXPECT_EQ(timers.pending.back().ms, 1000);
    }
    EXPECT_TRUE(menu->update_label->text().isEmpty());
    EXPECT_TRUE(prompter->shown.empty());
}

}  // namespace
}  // namespace talvo::testing
