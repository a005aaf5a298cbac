#pragma once
// The background thread that keeps the office and the web version in step.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "talvo/support/background_task.h"
#include "talvo/web/sync.h"

namespace talvo {

// One outcome handed to the worker's callback.
struct SyncReport {
    bool ok = false;
    SyncResult result;  // filled when ok
    std::string error;  // the message for the user when not ok
    std::string code;   // the SyncError's code, or "ERROR" for any other failure
};

// The worker's rhythm; tests shorten it.
struct SyncTiming {
    std::chrono::milliseconds push_check{std::chrono::seconds(PUSH_CHECK_SECONDS)};
    std::chrono::milliseconds pull{std::chrono::seconds(PULL_SECONDS)};
    std::chrono::milliseconds retry{std::chrono::seconds(RETRY_SECONDS)};
};

// Owns a thread "TalvoSync" with its own database connection. `on_result` runs on that thread
// and must not touch windows. sync_now() and stop() may be called from any thread; the
// destructor stops the thread, aborting a request on its way, and waits until it has ended.
class SyncWorker {
public:
    using Callback = std::function<void(const SyncReport&)>;

    SyncWorker(std::filesystem::path db_path, Callback on_result, SyncTiming timing = {});
    ~SyncWorker();
    SyncWorker(const SyncWorker&) = delete;
    SyncWorker& operator=(const SyncWorker&) = delete;

    void start();
    void sync_now();
    void stop();

private:
    struct State;
    std::unique_ptr<State> state_;
    BackgroundTask<SyncReport> task_;  // last: joined before the state goes
};

}  // namespace talvo
