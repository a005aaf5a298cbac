// The background sync thread: when it runs, what it reports and records, and how it ends.
#ifdef _WIN32
#include <winsock2.h>  // before windows.h, as the HTTP server's header wants
#include <windows.h>
#include <tlhelp32.h>
#endif

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "talvo/exchange/backup.h"
#include "talvo/rules/month.h"
#include "talvo/rules/plans.h"
#include "talvo/rules/records.h"
#include "talvo/store/connection.h"
#include "talvo/support/clock.h"
#include "talvo/support/text.h"
#include "talvo/web/sync_worker.h"
#include "web_sync_support.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using testing::Json;

// Collects the worker's reports for the test thread.
class Reports {
public:
    // Runs on the worker's thread, while the other methods are called from the test thread, so the
    // mutex guards each access to the list. The report is copied, because the reference need not
    // outlive the callback.
    void add(const SyncReport& r) {
        std::lock_guard lock(mutex_);
        list_.push_back(r);
        cv_.notify_all();
    }
    // Waits until at least `n` reports came, at most `limit`; returns how many there are.
    std::size_t wait_for(std::size_t n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        // The predicate is checked before sleeping, so reports that came earlier count too. On a
        // timeout the count stays below n, which is why tests compare the returned number instead
        // of assuming success. An exact comparison with n also fails when too many reports have
        // come.
        cv_.wait_for(lock, limit, [&] { return list_.size() >= n; });
        return list_.size();
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return list_.size();
    }
    SyncReport at(std::size_t i) {
        std::lock_guard lock(mutex_);
        // Returns a copy, since a later push_back may move the elements. An index that has not
        // arrived throws std::out_of_range, so tests wait for the count first.
        return list_.at(i);
    }
    SyncWorker::Callback callback() {
        // The callback keeps a bare pointer to this object, so Reports must outlive the worker.
        // The tests hold it in the fixture and the worker in the test body, which ends first.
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
    // With a check every 5 ms, a sleep of 300 ms gives the worker room for about sixty checks,
    // enough to show that it stays quiet.
    t.push_check = 5ms;
    t.pull = pull;
    // The default of an hour means that no retry after a failure falls within a test unless the
    // test asks for one.
    t.retry = retry;
    return t;
}

// Threads of this process named "TalvoSync".
int sync_threads() {
    int n = 0;
#ifdef _WIN32
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // The function is looked up at run time because older Windows versions do not export it.
    // Without it the result is -1, which cannot be mistaken for a count of zero.
    const auto get_description = reinterpret_cast<GetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (!get_description) return -1;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry{};
    // Thread32First fails unless the size is filled in beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        // The snapshot holds the threads of the whole system, whatever process id was passed, so
        // foreign ones are dropped here.
        if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
        const HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        // A thread may have ended since the snapshot was taken; it is passed over.
        if (!thread) continue;
        PWSTR name = nullptr;
        if (SUCCEEDED(get_description(thread, &name)) && name) {
            n += std::wstring(name) == L"TalvoSync";
            // The name was allocated by the system call and belongs to the caller, who must give
            // it back with LocalFree.
            LocalFree(name);
        }
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
#else
    // Linux lists each thread of the process as a folder here, with its name in "comm". The kernel
    // keeps 15 characters of a name, so the nine of "TalvoSync" fit whole. If a thread ends before
    // its file is opened, the name stays empty and is not counted.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name == "TalvoSync";
    }
#endif
    return n;
}

class Worker : public testing::SyncTest {
protected:
    std::int64_t sync_requests() {
        // Counts in the service's own log over a separate connection, so a request shows up even
        // if the worker never reported it.
        sqlite::Connection log(service.database_file());
        return log.scalar("SELECT COUNT(*) FROM request_log WHERE path = '/api_sync.php'").integer();
    }
    Reports reports;
};

TEST_F(Worker, AnUnpairedOfficeIsNeverReported) {
    // Gives the worker something to send, so that its silence comes from the missing pairing and
    // not from a lack of work.
    record("2026-05-11", "09:00", "1001", "2001");
    {
        // The pull is due at each check as well, and sync_now() asks on top. The inner block
        // destroys the worker before the counts are read.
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
    // The pull interval is an hour, so a report within the ten seconds of wait_for shows that the
    // first run does not wait for it.
    ASSERT_EQ(reports.wait_for(1), 1u);
    EXPECT_TRUE(reports.at(0).ok) << reports.at(0).error;
    EXPECT_EQ(reports.at(0).result.sent, 1);
    // Read as soon as the report is in, so the worker has to store the outcome before it calls
    // back.
    EXPECT_NE(setting("sync_last_ok"), "<none>");

    // Nothing waits and the pull is an hour away: sixty checks pass without a run.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(reports.size(), 1u);

    // An office change goes out at the next check.
    update_record(d(), conn_of(d()).scalar("SELECT id FROM records WHERE uid = ?", {uid}).integer(),
                  {{"note", sqlite::Value("変更")}});
    // The pull is still an hour off, so the waiting change is what sets off this second run.
    ASSERT_EQ(reports.wait_for(2), 2u);
    EXPECT_EQ(reports.at(1).result.sent, 1);
    // The web must carry the office's own time of the edit, not the time of the sync.
    EXPECT_EQ(web().at(uid)["edited_at"], local("records", uid)->text("updated_at"));
}

TEST_F(Worker, PullsAgainWhenThePullIntervalHasPassed) {
    pair(d(), "create", "office", "pw");
    SyncWorker worker(d().path, reports.callback(), timing(20ms));
    worker.start();
    // The first report comes from the run at the start, the next two from pulls, as no office
    // change is made here. More may arrive before the count is read, hence "at least".
    EXPECT_GE(reports.wait_for(3), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(reports.at(i).ok);
}

TEST_F(Worker, ARecordWithoutItsHelperDoesNotKeepTheWorkerPosting) {
    pair(d(), "create", "office", "pw");
    // Helper 9999 is not among the people SetUp creates, so the record has no helper to send along
    // and is counted as skipped.
    testing::add_record_row(d(), "2026-05-11", "09:00", "10:00", "1001", "9999", "", testing::TYPE, "1");
    SyncWorker worker(d().path, reports.callback(), timing(1h));
    worker.start();
    ASSERT_EQ(reports.wait_for(1), 1u);
    EXPECT_EQ(reports.at(0).result.skipped, 1);
    // If the skipped record counted as a waiting change, each of the roughly sixty checks in this
    // time would start another run.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(reports.size(), 1u) << "the orphan record counted as waiting";
}

TEST_F(Worker, AFailureBacksOffUntilSyncNowAndTheNextSuccessClearsTheError) {
    pair(d(), "create", "office", "pw");
    service.fail_next("/api_sync.php", {503, R"({"ok":false,"error":"ただいま混み合っています。","code":"BUSY"})"});
    // With a pull of 1 ms, only the back-off of an hour can hold the worker still after the
    // failure.
    SyncWorker worker(d().path, reports.callback(), timing(1ms, 1h));
    worker.start();
    ASSERT_EQ(reports.wait_for(1), 1u);
    EXPECT_FALSE(reports.at(0).ok);
    // Text and code come from the body of the 503 reply, not from its status.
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

// A web change the office refuses is reported with its own message, not as an unexpected error,
// and stays reported until the web corrects it.
TEST_F(Worker, ARefusedWebChangeIsReportedUntilItIsCorrected) {
    pair(d(), "create", "office", "pw");
    run_once(d());
    Json bad = web_shift("phone-made");
    // February has no 30th day, so the date has the right form but names no real day.
    bad["date"] = "2026-02-30";
    service.web_edit("office", "shift", bad);
    // Times, user and helper in the message follow from the defaults of web_shift() and the names
    // that SetUp gives to codes 1001 and 2001.
    const std::string message =
        "スマホから届いた予定（2026-02-30 "
        "13:00〜14:00　利用者：山田花子　ヘルパー：鈴木次郎）の日付が正しくありません。"
        "WEB版でこの予定を直すと、次の同期で取り込みます。";

    SyncWorker worker(d().path, reports.callback(), timing(1ms, 1h));
    worker.start();
    ASSERT_EQ(reports.wait_for(1), 1u);
    EXPECT_FALSE(reports.at(0).ok);
    EXPECT_EQ(reports.at(0).code, "BAD_CHANGE");
    EXPECT_EQ(reports.at(0).error, message);
    EXPECT_EQ(setting("sync_last_error"), message);
    // The refusal counts as a failure and starts the back-off of an hour, so each further run here
    // has to be asked for.
    worker.sync_now();
    ASSERT_EQ(reports.wait_for(2), 2u);
    EXPECT_EQ(reports.at(1).error, message) << "asked again, refused again";

    // The same uid with the valid default date replaces the refused version of the shift.
    service.web_edit("office", "shift", web_shift("phone-made"));
    worker.sync_now();
    ASSERT_EQ(reports.wait_for(3), 3u);
    EXPECT_TRUE(reports.at(2).ok) << reports.at(2).error;
    EXPECT_EQ(reports.at(2).result.received, 1);
    EXPECT_EQ(local("records", "phone-made")->text("date"), "2026-05-11");
    EXPECT_EQ(setting("sync_last_error"), "<none>");
}

TEST_F(Worker, ACallbackThatThrowsDoesNotEndTheThread) {
    pair(d(), "create", "office", "pw");
    SyncWorker worker(
        d().path,
        [this](const SyncReport& r) {
            // The report is stored before the throw, otherwise the test could not see that the run
            // took place.
            reports.add(r);
            throw std::runtime_error("window gone");
        },
        timing(1ms));
    worker.start();
    // The third report can come only if the thread outlived the two throws before it.
    EXPECT_GE(reports.wait_for(3), 3u);
}

TEST_F(Worker, ADatabaseThatCannotBeOpenedIsReportedAndTheThreadLives) {
    // A folder stands where the database file is expected, and SQLite cannot open a folder as a
    // database.
    const auto folder = dir / "not-a-file";
    std::filesystem::create_directories(folder);
    SyncWorker worker(folder, reports.callback(), timing(1ms, 1h));
    worker.start();
    ASSERT_EQ(reports.wait_for(1), 1u);
    EXPECT_FALSE(reports.at(0).ok);
    EXPECT_EQ(reports.at(0).code, "ERROR");
    // rfind with position 0 tests whether the text begins with this prefix; what follows it is
    // left open.
    EXPECT_EQ(reports.at(0).error.rfind("同期中にエラーが起きました：", 0), 0u) << reports.at(0).error;
    std::this_thread::sleep_for(100ms);
    // About twenty checks with the pull due have passed by now, so one report means that the
    // back-off also covers a failed open.
    EXPECT_EQ(reports.size(), 1u) << "no back-off";
    worker.sync_now();
    EXPECT_EQ(reports.wait_for(2), 2u);
}

TEST_F(Worker, StoppingEndsTheNamedThreadAtOnceAlsoDuringARequest) {
    pair(d(), "create", "office", "pw");
    // Later counts are compared with this one, so a thread of the same name that already exists
    // does not upset them.
    const int before = sync_threads();
    // Set from the hook while the service handles the request and read by the test thread, hence
    // atomic.
    std::atomic<bool> arrived = false;
    service.before_next("/api_sync.php", [&] { arrived = true; });
    // The reply itself would be a success; what matters is its delay of 60 s, which keeps the
    // worker inside the request.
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

// What both sides hold of the office's visits and plan rows, in one comparable form.
using Visits = std::map<std::string, std::string>;

// The worker syncs every few milliseconds while the windows' connection edits, deletes, adds,
// restores a backup and replaces a month, and the phones edit too. Afterwards both sides hold
// the same visits, and the editing side never met a locked database.
class WorkerAlongside : public Worker {
protected:
    void SetUp() override {
        // The users and helpers must exist first, because the plans below refer to their codes.
        Worker::SetUp();
        bulk_register_plans(d(), "1001", "山田花子", {1, 2, 3, 4}, {"月", "木"}, "09:00", "10:00", testing::TYPE,
                            "2001");
        bulk_register_plans(d(), "1002", "佐藤一郎", {1, 2, 3, 4, 5}, {"火"}, "13:00", "14:00", testing::TYPE, "2002");
        // Turns the plans into the visits of May 2026 before pairing, so the first sync already
        // has a full month to send.
        replace_month_records(d(), 2026, 5, generate_month_records(d(), 2026, 5));
        pair(d(), "create", "office", "pw");
    }

    Visits office_visits() {
        Visits out;
        // People are named by web_id because the web's shifts know them by that id and not by the
        // office's code. The inner joins leave out records whose user or helper is missing.
        for (const auto& r :
             conn_of(d()).query("SELECT r.uid, r.date, r.start, r.\"end\", r.service_type, r.note, u.web_id AS u,"
                                " h.web_id AS h FROM records r JOIN users u ON u.code = r.user_code"
                                " JOIN helpers h ON h.code = r.helper_code"))
            out[r.text("uid")] = text::join({r.text("date"), r.text("start"), r.text("end"), r.text("service_type"),
                                             r.text("u"), r.text("h"), r.text("note")},
                                            "|");
        return out;
    }
    Visits web_visits() {
        Visits out;
        for (const auto& [uid, s] : web()) {
            // The web keeps a deleted shift as a marked object, while the office's row is gone, so
            // it must not be compared.
            if (s.value("deleted", false)) continue;
            // The fields must stand in the same order as in office_visits(). Notes are decrypted
            // first, as the office holds them in plain text; one that cannot be opened becomes
            // "<sealed>" and shows up as a difference.
            out[uid] = text::join({s["date"], s["start"], s["end"], s["service_type"], s["user_pid"], s["helper_pid"],
                                   decrypt_note(d(), s["note"].get<std::string>()).value_or("<sealed>")},
                                  "|");
        }
        return out;
    }

    // One edit of the kinds a person makes, picked at random.
    void edit(std::mt19937& rng, int step) {
        const auto ids = conn_of(d()).query("SELECT id, uid FROM records ORDER BY id");
        // The list must not be empty: size() - 1 would wrap round to a huge index.
        const auto pick = [&] { return ids[std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(rng)]; };
        // The last digit of the step picks the kind of edit: 0 to 2 change a note, and 8 and 9
        // take the default branch and move a start to 08:00.
        switch (step % 10) {
            case 0:
            case 1:
            case 2:
                if (!ids.empty())
                    update_record(d(), pick().integer("id"), {{"note", sqlite::Value("メモ" + std::to_string(step))}});
                break;
            case 3:
                if (!ids.empty()) {
                    conn_of(d()).execute("DELETE FROM records WHERE id = ?", {pick().integer("id")});
                    // The worker reads over its own connection and sees the deletion only once it
                    // is committed.
                    d().commit();
                }
                break;
            case 4:
                // Steps ending in 4 give even remainders by 8: step 4 adds a visit on 2026-05-24,
                // step 14 on the 26th, step 24 on the 20th and step 34 on the 22nd. Step 44 comes
                // back to the 24th, so equal visits with different uids occur too.
                add_record(d(), "2026-05-2" + std::to_string(step % 8), "15:00", "16:00", testing::TYPE, "1002", "2001",
                           "追加");
                break;
            case 5:
                if (!ids.empty()) {
                    // A phone changes a visit at this moment.
                    Json s = web_shift(pick().text("uid"), "1001", "2002");
                    s["note"] = encrypt_note(d(), "電話" + std::to_string(step));
                    // The current time replaces the 2099 stamp of web_shift(), so that phone and
                    // office edits compete on a common clock.
                    s["edited_at"] = clock::timestamp(clock::now());
                    service.web_edit("office", "shift", s);
                }
                break;
            case 6:
                // Holds for steps 6, 36, 66 and so on, so a third of the steps ending in 6 restore
                // a backup.
                if (step % 30 == 6) {
                    export_backup_csv(d(), dir / "backup.csv");
                    replace_all_records(d(), read_backup_csv(dir / "backup.csv"));
                }
                break;
            case 7:
                // Holds for steps 7, 27, 47 and so on.
                if (step % 20 == 7) replace_month_records(d(), 2026, 5, generate_month_records(d(), 2026, 5));
                break;
            default:
                update_record(d(), ids.empty() ? 0 : pick().integer("id"), {{"start", sqlite::Value("08:00")}});
        }
    }
};

TEST_F(WorkerAlongside, BothSidesEndWithTheSameVisits) {
    std::vector<std::string> worker_errors;
    std::mutex errors_mutex;
    {
        SyncTiming fast;
        fast.push_check = 3ms;
        fast.pull = 10ms;
        fast.retry = 20ms;
        SyncWorker worker(
            d().path,
            [&](const SyncReport& r) {
                reports.add(r);
                if (!r.ok) {
                    // The callback runs on the worker's thread, so the list shared with the test
                    // has its own lock.
                    std::lock_guard lock(errors_mutex);
                    worker_errors.push_back(r.code + ": " + r.error);
                }
            },
            fast);
        worker.start();
        // The fixed seed repeats the same random numbers, but the timing against the worker still
        // differs from run to run.
        std::mt19937 rng(14);
        // Edits go on for 4 s and until the worker has run 20 turns beside them, however slow the machine.
        const auto start = std::chrono::steady_clock::now();
        const auto going = [&] {
            const auto now = std::chrono::steady_clock::now();
            // After 5 s with 12 reports the edits go on; with 21 they end. After 60 s they end in
            // any case, and the check below the loop then reports a worker that ran too seldom.
            return now < start + 60s && (now < start + 4s || reports.size() <= 20u);
        };
        int step = 0;
        for (; going(); ++step) {
            try {
                edit(rng, step);
            } catch (const std::exception& e) {
                // A locked database would surface here as an exception. Leaving the loop instead
                // of the test still lets the worker end in order.
                ADD_FAILURE() << "edit " << step << " failed: " << e.what();
                break;
            }
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_GT(reports.size(), 20u) << "the worker hardly ran alongside " << step << " edits";
    }
    // Comparing with an empty list makes a failure print the collected errors.
    EXPECT_EQ(worker_errors, std::vector<std::string>());

    // What is still on its way goes out, and what the phones did last comes in.
    for (int i = 0; i < 5 && has_local_changes(d()); ++i) run_once(d());
    // Runs even when nothing waits at the office, because phone edits may still have to be
    // fetched.
    run_once(d());
    EXPECT_FALSE(has_local_changes(d()));
    const Visits office = office_visits();
    // Two empty sides would also be equal, so the comparison needs a fair number of visits to mean
    // anything.
    EXPECT_GT(office.size(), 10u);
    EXPECT_EQ(office, web_visits());
}

}  // namespace
}  // namespace talvo
