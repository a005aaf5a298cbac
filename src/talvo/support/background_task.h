#pragma once
// Work on a thread of its own: the one way the program runs anything in the background. Its
// results wait in the task's mailbox until the owner's thread takes them, or go to a function the
// owner gives, on the task's thread. Destroying the task asks the work to stop and waits until it
// has: a request in flight is aborted through the stop token, and no thread outlives its owner.
#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "talvo/support/mailbox.h"

namespace talvo {

template <class R>
class BackgroundTask {
public:
    // Hands one result on; the work calls it on its own thread.
    using Post = std::function<void(R)>;

    // Results wait in the mailbox.
    BackgroundTask() = default;
    // Results go to `deliver`, called on the task's thread.
    explicit BackgroundTask(Post deliver) : deliver_(std::move(deliver)) {}
    ~BackgroundTask() { finish(); }
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;

    // Runs `work(stop_token, post)` on a new thread; a run still going is stopped and waited for
    // first. The work handles its own errors: one that escapes ends the program.
    template <class Work>
    void start(Work work) {
        finish();
        running_ = true;
        thread_ = std::jthread([this, work = std::move(work)](std::stop_token stop) mutable {
            const Ended ended{running_};
            work(stop, Post([this](R r) { post(std::move(r)); }));
        });
    }

    // Asks the work to stop without waiting for it; the work itself may call it too.
    void request_stop() { thread_.request_stop(); }
    // Asks the work to stop and waits until it has ended. Never from the work itself.
    void finish() {
        if (!thread_.joinable()) return;
        thread_.request_stop();
        thread_.join();
    }
    // Waits until the work has ended on its own.
    void wait() {
        if (thread_.joinable()) thread_.join();
    }
    // True from start() until the work has returned.
    bool running() const { return running_; }

    // The oldest waiting result, or none.
    std::optional<R> take() { return box_.take(); }
    bool empty() const { return box_.empty(); }
    // Hands every waiting result to `handle`, oldest first; true while more may come.
    template <class Handle>
    bool drain(Handle&& handle) {
        const bool more = running();  // read first: what the work posted before ending is taken below
        while (auto r = box_.take()) handle(std::move(*r));
        return more;
    }

private:
    struct Ended {
        std::atomic<bool>& running;
        ~Ended() { running = false; }
    };
    void post(R r) {
        if (deliver_)
            deliver_(std::move(r));
        else
            box_.push(std::move(r));
    }

    Post deliver_;
    Mailbox<R> box_;
    std::atomic<bool> running_{false};
    std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace talvo
