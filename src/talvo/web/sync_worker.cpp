/*
 * Runs the sync on a background thread. State::run waits for the next check, a wake-up or a stop,
 * decides whether a turn is due, calls run_once and posts the outcome, which reaches the owner
 * through State::report. One mutex guards the wake and started flags; a second one is held during
 * the callback, so that stop() can wait for a report in progress.
 */
#include "talvo/web/sync_worker.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "talvo/platform/platform.h"
#include "talvo/store/settings.h"
#include "talvo/support/clock.h"
#include "talvo/web/errors.h"
#include "talvo/web/pairing.h"

namespace talvo {
namespace {

using Steady = std::chrono::steady_clock;

constexpr const char* MSG_OTHER_ERROR = "同期中にエラーが起きました：";

SyncReport failure(const std::string& message, const std::string& code) {
    SyncReport r;
    r.error = message;
    r.code = code;
    return r;
}

SyncReport other_failure(const std::exception& e) { return failure(MSG_OTHER_ERROR + std::string(e.what()), "ERROR"); }

// Leaves the connection without an open transaction, so that a failed turn never blocks the windows.
void settle(DB& db) noexcept {
    // An exception leaving a noexcept function would end the process, so a failing rollback is
    // swallowed.
    try {
        db.rollback();
    } catch (...) {
    }
}

}  // namespace

struct SyncWorker::State {
    std::filesystem::path db_path;
    Callback on_result;
    SyncTiming timing;

    std::mutex mutex;
    // The _any variant is needed because its waits accept a stop token.
    std::condition_variable_any cv;
    // Set by sync_now() and cleared by the thread; several requests before a turn merge into one.
    bool wake = false;
    bool started = false;

    // Held while the callback runs: after stop() returns, no report reaches the owner.
    std::mutex report_mutex;
    std::atomic<bool> reports_closed = false;
    // Until the thread runs this is the id of no thread, so an early stop() takes the ordinary
    // path.
    std::atomic<std::thread::id> thread_id;

    void run(std::stop_token stop, const BackgroundTask<SyncReport>::Post& post);
    void report(const SyncReport& r);
};

void SyncWorker::State::report(const SyncReport& r) {
    std::lock_guard lock(report_mutex);
    if (reports_closed) return;
    try {
        on_result(r);
    } catch (...) {  // the owner's callback must not end the thread
    }
}

void SyncWorker::State::run(std::stop_token stop, const BackgroundTask<SyncReport>::Post& post) {
    platform::set_thread_name("TalvoSync");
    thread_id = std::this_thread::get_id();
    http::Client client;
    // A stop ends the wait below at once and aborts a request on its way.
    const std::stop_callback abort(stop, [&client] { client.abort(); });
    std::unique_ptr<DB> db;
    // Empty until a run succeeds, which makes the first turn of a paired office sync even without
    // local changes.
    std::optional<Steady::time_point> last_ok;
    std::optional<Steady::time_point> backoff_end;
    const auto back_off = [&] { backoff_end = Steady::now() + timing.retry; };

    while (true) {
        bool forced = false;
        {
            std::unique_lock lock(mutex);
            // The predicate is tested before sleeping, so a request made during a run starts the
            // next turn at once.
            cv.wait_for(lock, stop, timing.push_check, [&] { return wake; });
            forced = wake;
            wake = false;
            if (stop.stop_requested()) break;
        }
        try {
            const auto now = Steady::now();
            // With the default timing a failure makes the 5-second checks pass idly for 60
            // seconds; sync_now() gets through regardless.
            if (!forced && backoff_end && now < *backoff_end) continue;
            // Opened inside the try, so that a failure to open is reported and tried again after
            // the pause.
            if (!db) db = std::make_unique<DB>(db_path);
            if (!is_paired(*db)) continue;
            // With nothing to send, a success 10 seconds ago skips the turn and one 30 seconds ago
            // does not.
            if (!forced && !has_local_changes(*db) && last_ok && now - *last_ok < timing.pull) continue;

            SyncReport r;
            r.result = run_once(*db, &client);
            r.ok = true;
            last_ok = Steady::now();
            backoff_end.reset();
            settings::record_sync_ok(*db, clock::timestamp(clock::now()));
            post(r);
        } catch (const SyncError& e) {
            // Rolled back first, so that recording the error does not carry along writes the
            // failed run left open.
            if (db) settle(*db);
            if (stop.stop_requested()) break;  // the request was aborted on purpose
            back_off();
            // The handler below does not catch what is thrown inside this one, so the write of the
            // error needs its own try.
            try {
                if (db) settings::record_sync_error(*db, e.what());
                post(failure(e.what(), e.code()));
            } catch (const std::exception& write_error) {
                if (db) settle(*db);
                post(other_failure(write_error));
            }
        } catch (const std::exception& e) {
            if (db) settle(*db);
            if (stop.stop_requested()) break;
            back_off();
            post(other_failure(e));
        }
    }
}

// The task's handler holds a bare pointer to the state. That works because state_ is declared
// before task_, hence built earlier and destroyed later.
SyncWorker::SyncWorker(std::filesystem::path db_path, Callback on_result, SyncTiming timing)
    : state_(std::make_unique<State>()), task_([state = state_.get()](SyncReport r) { state->report(r); }) {
    state_->db_path = std::move(db_path);
    state_->on_result = std::move(on_result);
    state_->timing = timing;
}

// The task stops the thread (a request on its way is aborted) and waits for it.
SyncWorker::~SyncWorker() { stop(); }

void SyncWorker::start() {
    {
        std::lock_guard lock(state_->mutex);
        // The thread is started at most once, and not after stop() has closed the reports.
        if (state_->started || state_->reports_closed) return;
        state_->started = true;
    }
    task_.start([state = state_.get()](std::stop_token stop, const BackgroundTask<SyncReport>::Post& post) {
        state->run(stop, post);
    });
}

void SyncWorker::sync_now() {
    std::lock_guard lock(state_->mutex);
    state_->wake = true;
    state_->cv.notify_all();
}

// Does not wait for the thread to end, only for a callback that is running; joining is left to the
// destruction of task_.
void SyncWorker::stop() {
    task_.request_stop();
    // From the callback itself the report lock is already held by this thread.
    if (state_->thread_id.load() == std::this_thread::get_id()) {
        state_->reports_closed = true;
        return;
    }
    std::lock_guard lock(state_->report_mutex);
    state_->reports_closed = true;
}

}  // namespace talvo
