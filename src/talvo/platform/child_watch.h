#pragma once
// Watches the programs an opener started, from one thread, until each has ended, and reports
// how it ended. The thread ends with the watch (at the process's exit, for the program's one):
// a program still running then is left to the system, which reaps it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace talvo::platform::detail {

template <class Handle>
class ChildWatch {
public:
    // Whether the child has ended and, if so, whether it reports success; none while it runs.
    // Called on the watch's thread only; a child it reports ended is never polled again.
    using Poll = std::function<std::optional<bool>(Handle)>;
    using Done = std::function<void(bool ok)>;

    explicit ChildWatch(Poll poll) : poll_(std::move(poll)) {}
    ~ChildWatch() {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
    }
    ChildWatch(const ChildWatch&) = delete;
    ChildWatch& operator=(const ChildWatch&) = delete;

    void watch(Handle child, Done done) {
        std::lock_guard lock(mutex_);
        children_.push_back({std::move(child), std::move(done)});
        if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
        cv_.notify_all();
    }

private:
    struct Child {
        Handle handle;
        Done done;
    };

    void run(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            // Sleeps until a child is added; looks again every few milliseconds while any runs.
            if (children_.empty())
                cv_.wait(lock, stop, [this] { return !children_.empty(); });
            else
                cv_.wait_for(lock, stop, POLL_EVERY, [] { return false; });
            if (stop.stop_requested()) return;
            std::vector<std::pair<Done, bool>> ended;
            std::vector<Child> running;
            for (auto& c : children_) {
                if (const auto ok = poll_(c.handle))
                    ended.emplace_back(std::move(c.done), *ok);
                else
                    running.push_back(std::move(c));
            }
            children_ = std::move(running);
            // Reports run unlocked, so that one may start another opener.
            lock.unlock();
            for (auto& [done, ok] : ended)
                if (done) done(ok);
            lock.lock();
        }
    }

    static constexpr std::chrono::milliseconds POLL_EVERY{20};

    Poll poll_;
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::vector<Child> children_;
    std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace talvo::platform::detail
