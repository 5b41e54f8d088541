#include "package/held_budget.h"

namespace tarn {

bool HeldBudget::hold(std::size_t sequence, std::size_t bytes) {
    // Without the lock while there is room; waits under it.
    std::unique_lock<std::mutex> guard(lock_, std::defer_lock);
    for (;;) {
        if (abandoned_) {
            return false;
        }
        if (front_ == sequence) {
            holdAnyway(bytes);
            return true;
        }
        if (tryHold(bytes)) {
            return true;
        }
        if (guard.owns_lock()) {
            waitForRoom(sequence, bytes, guard);
        } else {
            guard.lock();
        }
    }
}

bool HeldBudget::tryHold(std::size_t bytes) {
    if (held_.fetch_add(bytes) + bytes <= limit_) {
        return true;
    }
    held_ -= bytes;
    return false;
}

// Announced before the budget is looked at again, and the releaser looks for waiters after it
// gave the room back, so one of the two sees the other.
void HeldBudget::waitForRoom(std::size_t sequence, std::size_t bytes,
                             std::unique_lock<std::mutex> &guard) {
    const auto waiter = waiterSequences_.insert(sequence);
    ++waiters_;
    if (held_ + bytes > limit_ && front_ != sequence && !abandoned_) {
        roomReady_.wait(guard);
    }
    --waiters_;
    waiterSequences_.erase(waiter);
}

void HeldBudget::release(std::size_t bytes) {
    held_ -= bytes;
    if (waiters_ == 0) {
        return;
    }
    const std::lock_guard<std::mutex> guard(lock_);
    for (std::size_t woken = 0; woken < waiters_ && woken * ROOM_UNIT < bytes; ++woken) {
        roomReady_.notify_one();
    }
}

void HeldBudget::advanceFront(std::size_t sequence) {
    front_ = sequence;
    if (waiters_ == 0) {
        return;
    }
    const std::lock_guard<std::mutex> guard(lock_);
    if (waiterSequences_.count(sequence) > 0) {
        roomReady_.notify_all();
    }
}

void HeldBudget::abandon() {
    const std::lock_guard<std::mutex> guard(lock_);
    abandoned_ = true;
    roomReady_.notify_all();
}

} // namespace tarn
