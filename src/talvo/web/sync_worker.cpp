#include "talvo/web/sync_worker.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "talvo/platform/platform.h"
#include "talvo/support/clock.h"
#include "talvo/web/errors.h"
#include "talvo/web/pairing.h"

namespace talvo {
namespace {

using Steady = std::chrono::steady_clock;

constexpr const char* MSG_OTHER_ERROR = "同期中にエラーが起きました：";
// How long the destructor gives the thread to end before leaving it to finish alone.
constexpr auto STOP_GRACE = std::chrono::seconds(3);

SyncReport failure(const std::string& message, const std::string& code) {
    SyncReport r;
    r.error = message;
    r.code = code;
    return r;
}

SyncReport other_failure(const std::exception& e) { return failure(MSG_OTHER_ERROR + std::string(e.what()), "ERROR"); }

// Leaves the connection without an open transaction, so that a failed turn never blocks the windows.
void settle(DB& db) noexcept {
    try {
        db.conn.rollback();
    } catch (...) {
    }
}

}  // namespace

struct SyncWorker::State {
    std::filesystem::path db_path;
    Callback on_result;
    SyncTiming timing;

    std::mutex mutex;
    std::condition_variable cv;
    bool wake = false;
    bool stop = false;
    bool started = false;
    bool finished = false;

    // Held while the callback runs: after stop() returns, no report reaches the owner.
    std::mutex report_mutex;
    std::atomic<bool> reports_closed = false;
    std::thread::id thread_id;

    http::Client client;

    void run();
    void report(const SyncReport& r);
    bool stopping() {
        std::lock_guard lock(mutex);
        return stop;
    }
};

void SyncWorker::State::report(const SyncReport& r) {
    std::lock_guard lock(report_mutex);
    if (reports_closed) return;
    try {
        on_result(r);
    } catch (...) {  // the owner's callback must not end the thread
    }
}

void SyncWorker::State::run() {
    platform::set_thread_name("TalvoSync");
    {
        std::lock_guard lock(mutex);
        thread_id = std::this_thread::get_id();
    }
    std::unique_ptr<DB> db;
    std::optional<Steady::time_point> last_ok;
    std::optional<Steady::time_point> backoff_end;
    const auto back_off = [&] { backoff_end = Steady::now() + timing.retry; };

    while (true) {
        bool forced = false;
        {
            std::unique_lock lock(mutex);
            cv.wait_for(lock, timing.push_check, [&] { return wake || stop; });
            forced = wake;
            wake = false;
            if (stop) break;
        }
        try {
            const auto now = Steady::now();
            if (!forced && backoff_end && now < *backoff_end) continue;
            if (!db) db = std::make_unique<DB>(db_path);
            if (!is_paired(*db)) continue;
            if (!forced && !has_local_changes(*db) && last_ok && now - *last_ok < timing.pull) continue;

            SyncReport r;
            r.result = run_once(*db, &client);
            r.ok = true;
            last_ok = Steady::now();
            backoff_end.reset();
            sqlite::Transaction tx(db->conn);
            db->set_setting("sync_last_ok", clock::timestamp(clock::now()));
            db->delete_setting("sync_last_error");
            tx.commit();
            report(r);
        } catch (const SyncError& e) {
            if (db) settle(*db);
            if (stopping()) break;  // the request was aborted on purpose
            back_off();
            try {
                if (db) db->set_setting("sync_last_error", e.what());
                report(failure(e.what(), e.code()));
            } catch (const std::exception& write_error) {
                if (db) settle(*db);
                report(other_failure(write_error));
            }
        } catch (const std::exception& e) {
            if (db) settle(*db);
            if (stopping()) break;
            back_off();
            report(other_failure(e));
        }
    }
    db.reset();
    std::lock_guard lock(mutex);
    finished = true;
    cv.notify_all();
}

SyncWorker::SyncWorker(std::filesystem::path db_path, Callback on_result, SyncTiming timing)
    : state_(std::make_shared<State>()) {
    state_->db_path = std::move(db_path);
    state_->on_result = std::move(on_result);
    state_->timing = timing;
}

SyncWorker::~SyncWorker() {
    stop();
    // A request on its way has been aborted; a long database write is given a moment, then left to end alone.
    std::unique_lock lock(state_->mutex);
    if (state_->started) state_->cv.wait_for(lock, STOP_GRACE, [this] { return state_->finished; });
}

void SyncWorker::start() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->started || state_->stop) return;
        state_->started = true;
    }
    // The thread owns the state with the worker, so it may outlive it: nothing waits for it at exit.
    std::thread([state = state_] { state->run(); }).detach();
}

void SyncWorker::sync_now() {
    std::lock_guard lock(state_->mutex);
    state_->wake = true;
    state_->cv.notify_all();
}

void SyncWorker::stop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
        state_->wake = true;
        state_->cv.notify_all();
    }
    state_->client.abort();
    bool on_worker = false;
    {
        std::lock_guard lock(state_->mutex);
        on_worker = state_->thread_id == std::this_thread::get_id();
    }
    // From the callback itself the report lock is already held by this thread.
    if (on_worker) {
        state_->reports_closed = true;
        return;
    }
    std::lock_guard lock(state_->report_mutex);
    state_->reports_closed = true;
}

}  // namespace talvo
