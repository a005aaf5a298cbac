// The background sync thread: when it runs, what it reports and records, and how it ends.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "talvo/web/sync_worker.h"
#include "web_sync_support.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using testing::Json;

// Collects the worker's reports for the test thread.
class Reports {
public:
    void add(const SyncReport& r) {
        std::lock_guard lock(mutex_);
        list_.push_back(r);
        cv_.notify_all();
    }
    // Waits until at least `n` reports came, at most `limit`; returns how many there are.
    std::size_t wait_for(std::size_t n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return list_.size() >= n; });
        return list_.size();
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return list_.size();
    }
    SyncReport at(std::size_t i) {
        std::lock_guard lock(mutex_);
        return list_.at(i);
    }
    SyncWorker::Callback callback() {
        return [this](const SyncReport& r) { add(r); };
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<SyncReport> list_;
};

// Short rhythm: checks every 5 ms; pulls and back-offs as a test needs them.
SyncTiming timing(std::chrono::milliseconds pull, std::chrono::milliseconds retry = 1h) {
    SyncTiming t;
    t.push_check = 5ms;
    t.pull = pull;
    t.retry = retry;
    return t;
}

// Threads of this process named "TalvoSync".
int sync_threads() {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name == "TalvoSync";
    }
    return n;
}

class Worker : public testing::SyncTest {
protected:
    std::int64_t sync_requests() {
        sqlite::Connection log(service.database_file());
        return log.scalar("SELECT COUNT(*) FROM request_log WHERE path = '/api_sync.php'").integer();
    }
    Reports reports;
};

TEST_F(Worker, AnUnpairedOfficeIsNeverReported) {
    record("2026-05-11", "09:00", "1001", "2001");
    {
        SyncWorker worker(d().path, reports.callback(), timing(1ms));
        worker.start();
        worker.sync_now();
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(reports.size(), 0u);
    EXPECT_EQ(sync_requests(), 0);
}

TEST_F(Worker, RunsAtOnceThenOnlyWhenChangesWaitOrThePullIsDue) {
    pair(d(), "create", "office", "pw");
    const std::string uid = record("2026-05-11", "09:00", "1001", "2001");
    SyncWorker worker(d().path, reports.callback(), timing(1h));
    worker.start();
    ASSERT_EQ(reports.wait_for(1), 1u);
    EXPECT_TRUE(reports.at(0).ok) << reports.at(0).error;
    EXPECT_EQ(reports.at(0).result.sent, 1);
    EXPECT_NE(setting("sync_last_ok"), "<none>");

    // Nothing waits and the pull is an hour away: sixty checks pass without a run.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(reports.size(), 1u);

    // An office change goes out at the next check.
    update_record(d(), d().conn.scalar("SELECT id FROM records WHERE uid = ?", {uid}).integer(),
                  {{"note", sqlite::Value("変更")}});
    ASSERT_EQ(reports.wait_for(2), 2u);
    EXPECT_EQ(reports.at(1).result.sent, 1);
    EXPECT_EQ(web().at(uid)["edited_at"], local("records", uid)->text("updated_at"));
}

TEST_F(Worker, PullsAgainWhenThePullIntervalHasPassed) {
    pair(d(), "create", "office", "pw");
    SyncWorker worker(d().path, reports.callback(), timing(20ms));
    worker.start();
    EXPECT_GE(reports.wait_for(3), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(reports.at(i).ok);
}

TEST_F(Worker, ARecordWithoutItsHelperDoesNotKeepTheWorkerPosting) {
    pair(d(), "create", "office", "pw");
    testing::add_record_row(d(), "2026-05-11", "09:00", "10:00", "1001", "9999", "", testing::TYPE, "1");
    SyncWorker worker(d().path, reports.callback(), timing(1h));
    worker.start();
    ASSERT_EQ(reports.wait_for(1), 1u);
    EXPECT_EQ(reports.at(0).result.skipped, 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(reports.size(), 1u) << "the orphan record counted as waiting";
}

TEST_F(Worker, AFailureBacksOffUntilSyncNowAndTheNextSuccessClearsTheError) {
    pair(d(), "create", "office", "pw");
    service.fail_next("/api_sync.php", {503, R"({"ok":false,"error":"ただいま混み合っています。","code":"BUSY"})"});
    SyncWorker worker(d().path, reports.callback(), timing(1ms, 1h));
    worker.start();
    ASSERT_EQ(reports.wait_for(1), 1u);
    EXPECT_FALSE(reports.at(0).ok);
    EXPECT_EQ(reports.at(0).error, "ただいま混み合っています。");
    EXPECT_EQ(reports.at(0).code, "BUSY");
    EXPECT_EQ(setting("sync_last_error"), "ただいま混み合っています。");

    // Changes wait and the pull is due at every check, yet the back-off holds…
    record("2026-05-11", "09:00", "1001", "2001");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(reports.size(), 1u);
    // …until the office asks.
    worker.sync_now();
    ASSERT_EQ(reports.wait_for(2), 2u);
    EXPECT_TRUE(reports.at(1).ok) << reports.at(1).error;
    EXPECT_EQ(setting("sync_last_error"), "<none>");
    EXPECT_NE(setting("sync_last_ok"), "<none>");
}

TEST_F(Worker, ACallbackThatThrowsDoesNotEndTheThread) {
    pair(d(), "create", "office", "pw");
    SyncWorker worker(
        d().path,
        [this](const SyncReport& r) {
            reports.add(r);
            throw std::runtime_error("window gone");
        },
        timing(1ms));
    worker.start();
    EXPECT_GE(reports.wait_for(3), 3u);
}

TEST_F(Worker, ADatabaseThatCannotBeOpenedIsReportedAndTheThreadLives) {
    const auto folder = dir / "not-a-file";
    std::filesystem::create_directories(folder);
    SyncWorker worker(folder, reports.callback(), timing(1ms, 1h));
    worker.start();
    ASSERT_EQ(reports.wait_for(1), 1u);
    EXPECT_FALSE(reports.at(0).ok);
    EXPECT_EQ(reports.at(0).code, "ERROR");
    EXPECT_EQ(reports.at(0).error.rfind("同期中にエラーが起きました：", 0), 0u) << reports.at(0).error;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(reports.size(), 1u) << "no back-off";
    worker.sync_now();
    EXPECT_EQ(reports.wait_for(2), 2u);
}

TEST_F(Worker, StoppingEndsTheNamedThreadAtOnceAlsoDuringARequest) {
    pair(d(), "create", "office", "pw");
    const int before = sync_threads();
    std::atomic<bool> arrived = false;
    service.before_next("/api_sync.php", [&] { arrived = true; });
    service.fail_next("/api_sync.php", {200, R"({"ok":true,"rev":1})", "application/json", 60s});
    {
        SyncWorker worker(d().path, reports.callback(), timing(1ms));
        worker.start();
        // The request is on its way and would wait a minute for its reply.
        while (!arrived) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(sync_threads(), before + 1);
        worker.stop();
    }
    // The thread leaves its last lines after the destructor returned; without the abort it would wait a minute.
    for (int i = 0; i < 200 && sync_threads() != before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sync_threads(), before) << "the thread still runs after the worker was destroyed";
    EXPECT_EQ(reports.size(), 0u) << "a report came after stop()";
}

}  // namespace
}  // namespace talvo
