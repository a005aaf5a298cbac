#pragma once
// A first-in-first-out queue through which a worker thread hands results to its owner's thread,
// which takes them without waiting when it polls.
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace talvo {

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
    // Everything waiting, oldest first; the box is empty afterwards.
    std::vector<T> take_all() {
        std::lock_guard lock(mutex_);
        std::vector<T> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        queue_.clear();
        return out;
    }
    bool empty() const {
        std::lock_guard lock(mutex_);
        return queue_.empty();
    }

private:
    mutable std::mutex mutex_;
    std::deque<T> queue_;
};

}  // namespace talvo
