#pragma once
// The main window's part of the background sync: it starts the worker, drains the worker's
// results on the user-interface thread and shows the state in the banner's sync label.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "talvo/support/mailbox.h"
#include "talvo/web/sync_worker.h"

class QLabel;
class QWidget;

namespace talvo::ui {

class App;

// What runs the sync in the background; the program's is SyncWorker. Destroying it ends its thread.
class BackgroundSync {
public:
    virtual ~BackgroundSync() = default;
    virtual void sync_now() = 0;
    virtual void stop() = 0;
};
// Starts a background sync on the database file; `on_result` is called on its thread.
using StartWorker = std::function<std::unique_ptr<BackgroundSync>(const std::filesystem::path& db_path,
                                                                  std::function<void(const SyncReport&)> on_result)>;
// The program's worker, SyncWorker on a thread of its own.
StartWorker sync_worker_starter();

inline constexpr int SYNC_POLL_MS = 500;

class SyncPart {
public:
    // `start_worker` none: SyncWorker.
    SyncPart(App& app, QLabel* label, StartWorker start_worker = {});
    ~SyncPart();
    SyncPart(const SyncPart&) = delete;
    SyncPart& operator=(const SyncPart&) = delete;

    // Starts the worker once the main window has painted for the first time.
    void start_after_first_paint(QWidget* main_window);
    // Once only: the worker, its box, and the polling every SYNC_POLL_MS.
    void start_sync();
    void poll_sync_box();
    void sync_now();
    void on_sync_result(const SyncReport& st);
    std::string sync_text();
    void refresh_sync_label();
    // Asks the worker to stop, without waiting for it.
    void stop();

    QLabel* sync_label;
    // The last result since this start; none before the first.
    std::optional<SyncReport> sync_state;
    // The worker's results, waiting for the user-interface thread.
    std::shared_ptr<Mailbox<SyncReport>> sync_box;
    std::unique_ptr<BackgroundSync> worker;

private:
    App& app_;
    StartWorker start_worker_;
};

}  // namespace talvo::ui
