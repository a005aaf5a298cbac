// The main window's sync part: when the worker starts and stops, how its results reach the
// banner, the open web link window and the open schedule editors.
#include <QCheckBox>
#include <thread>

#include "talvo/ui/schedule_edit_win.h"
#include "talvo/ui/schedule_list_model.h"
#include "talvo/ui/sync_part.h"
#include "talvo/ui/web_win.h"
#include "test_ui_support.h"

namespace talvo::testing {
namespace {

using ui::ScheduleEditWin;
using ui::WebWin;

// Stands in for the worker thread: counts what the main window asks of it and reports
// from a thread of its own when the test says so.
struct FakeWorkers {
    int started = 0, sync_now = 0, stopped = 0;
    std::filesystem::path db_path;
    std::function<void(const SyncReport&)> on_result;

    struct Worker final : ui::BackgroundSync {
        explicit Worker(FakeWorkers& w) : owner(w) {}
        void sync_now() override { ++owner.sync_now; }
        void stop() override { ++owner.stopped; }
        FakeWorkers& owner;
    };
    ui::StartWorker starter() {
        return [this](const std::filesystem::path& path, std::function<void(const SyncReport&)> cb) {
            ++started;
            db_path = path;
            on_result = std::move(cb);
            return std::make_unique<Worker>(*this);
        };
    }
    void report(const SyncReport& st) {
        std::thread([&] { on_result(st); }).join();
    }
};

SyncReport success(int received) {
    SyncReport st;
    st.ok = true;
    st.result.received = received;
    return st;
}
SyncReport failure(const std::string& error) { return SyncReport{false, {}, error, "OFFLINE"}; }

class SyncPart : public UiTest {
protected:
    ui::MainMenu& start_menu() {
        ui::MainMenuOptions o;
        o.prompter = prompter;
        o.later = timers.later();
        o.start_worker = workers.starter();
        menu = std::make_unique<ui::MainMenu>(*db, std::move(o));
        return *menu;
    }
    // Shows the main window and lets it paint.
    void paint() {
        menu->show();
        QCoreApplication::processEvents();
    }
    // Fires every timer set so far whose delay is `ms`, once.
    void fire_all(int ms) {
        const std::size_t n = timers.pending.size();
        for (std::size_t i = 0; i < n; ++i)
            if (timers.pending[i].ms == ms && !fired.contains(i)) {
                fired.insert(i);
                timers.fire(i);
            }
    }
    void pair_plainly() { db->set_setting("sync_token", "token-of-an-earlier-version"); }
    QString label() const { return menu->sync_label->text(); }

    FakeWorkers workers;
    std::set<std::size_t> fired;
};

TEST_F(SyncPart, ThePairedWorkerStartsOnceAfterTheFirstPaintAndStopsOnClose) {
    start_menu();
    paint();
    fire_all(0);
    EXPECT_EQ(workers.started, 0) << "an office that is not paired runs no worker";

    pair_plainly();
    start_menu();
    fire_all(0);
    EXPECT_EQ(workers.started, 0) << "not before the window has painted";
    paint();
    fire_all(0);
    ASSERT_EQ(workers.started, 1);
    EXPECT_EQ(workers.db_path, db->path);
    menu->sync->start_sync();
    EXPECT_EQ(workers.started, 1);

    // The box is polled every 500 ms for as long as the worker runs.
    fire_all(ui::SYNC_POLL_MS);
    fire_all(ui::SYNC_POLL_MS);
    EXPECT_EQ(std::count_if(timers.pending.begin(), timers.pending.end(),
                            [](const auto& t) { return t.ms == ui::SYNC_POLL_MS; }),
              3);
    menu->close();
    EXPECT_EQ(workers.stopped, 1);
}

TEST_F(SyncPart, ResultsFromTheWorkerThreadReachTheBannerAndTheOpenWebWindowInOrder) {
    pair_plainly();
    db->set_setting("sync_last_ok", "2026-12-14 18:05:00");
    start_menu();
    // A success of an earlier start shows until the first result of this one.
    EXPECT_EQ(label(), QStringLiteral("スマホと同期済み（18:05）"));
    menu->sync->start_sync();
    auto* web = dynamic_cast<WebWin*>(menu->openers.at("web")());

    const std::string long_error = "サーバーにつながりませんでした。インターネットの接続を確認してください。";
    workers.report(failure("短い理由"));
    workers.report(failure(long_error));
    EXPECT_EQ(label(), QStringLiteral("スマホと同期済み（18:05）")) << "nothing shows before the box is polled";
    menu->sync->poll_sync_box();
    EXPECT_EQ(label(), QStringLiteral("スマホと同期できていません（クリックで詳細）"));
    EXPECT_TRUE(menu->sync_label->styleSheet().contains("#FFB4A8"));
    EXPECT_EQ(web->status->text(), ui::qs("スマホと同期できていません：" + long_error));

    // "今すぐ同期" asks the worker and says so at once; the next result replaces it.
    click(web, "今すぐ同期");
    EXPECT_EQ(workers.sync_now, 1);
    EXPECT_EQ(label(), QStringLiteral("スマホと同期中…"));
    db->set_setting("sync_last_ok", "2026-12-15 10:02:31");
    workers.report(success(0));
    menu->sync->poll_sync_box();
    EXPECT_EQ(label(), QStringLiteral("スマホと同期済み（10:02）"));
    EXPECT_TRUE(menu->sync_label->styleSheet().contains("white"));
    EXPECT_EQ(web->status->text(), QStringLiteral("スマホと同期済み（10:02）"));
}

TEST_F(SyncPart, ReceivedChangesRefreshOpenEditorsAndTheGuideAndDropClosedEditors) {
    add_record_row(*db, "2026-12-07", "09:00", "10:00", "U1", "H1", "", "身体介護", "1");
    start_menu();
    QPointer<ScheduleEditWin> closed = static_cast<ScheduleEditWin*>(menu->openers.at("edit")());
    closed->destroy();
    flush_deletes();
    ASSERT_TRUE(closed.isNull());
    auto* editor = static_cast<ScheduleEditWin*>(menu->openers.at("edit")());
    editor->whole_month()->setChecked(true);
    ASSERT_EQ(editor->model()->rowCount(), 1);

    // The worker writes on its own connection.
    DB worker_db(db->path);
    add_record_row(worker_db, "2026-12-08", "09:00", "10:00", "U1", "H1", "", "身体介護", "1");
    menu->sync->on_sync_result(success(0));
    EXPECT_EQ(editor->model()->rowCount(), 1) << "no change received, no refresh";

    // The closed editor is gone and hears nothing; the open one refreshes.
    menu->sync->on_sync_result(success(1));
    EXPECT_EQ(editor->model()->rowCount(), 2);
    EXPECT_EQ(menu->guide_rows[3].note->text(), QStringLiteral("2件（今月以降）"));
}

}  // namespace
}  // namespace talvo::testing
