#pragma once
// A first-in-first-out queue through which worker threads hand results to the user-interface
// thread, which takes them without waiting when its timer polls.
#include <deque>
#include <mutex>
#include <optional>

namespace talvo::ui {

template <class T>
class Mailbox {
public:
    void push(T value) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(value));
    }
    // The oldest message, or none when nothing waits.
    std::optional<T> take() {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return std::nullopt;
        T value = std::move(queue_.front());
        queue_.pop_front();
        return value;
    }
    bool empty() const {
        std::lock_guard lock(mutex_);
        return queue_.empty();
    }

private:
    mutable std::mutex mutex_;
    std::deque<T> queue_;
};

}  // namespace talvo::ui
