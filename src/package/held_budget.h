// What the entries waiting to be written may hold together: their bookkeeping, compressed data
// and the pieces read ahead, counted as allocated. A bound on memory whatever the tree, and room
// enough to keep every worker busy far ahead of the writer. The first waiting entry never waits
// for room, as the writer waits for it; a holder that finds no room waits, and each ROOM_UNIT
// given back wakes one waiter.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>

namespace tarn {

class HeldBudget {
public:
    static constexpr std::size_t LIMIT = std::size_t{64} << 20;
    // The unit in which freed room wakes waiters: a compressor's output block.
    static constexpr std::size_t ROOM_UNIT = 16384;

    explicit HeldBudget(std::size_t limit = LIMIT) : limit_(limit) {}

    // Charges `bytes` for the entry at `sequence`, waiting for room unless it is the first;
    // false when the budget was given up meanwhile.
    bool hold(std::size_t sequence, std::size_t bytes);
    // Charges `bytes` when they fit; never waits.
    bool tryHold(std::size_t bytes);
    // Charges `bytes` whether or not they fit: what the first entry or the writer takes.
    void holdAnyway(std::size_t bytes) { held_ += bytes; }
    // Gives bytes back; each ROOM_UNIT of them wakes at most one waiter.
    void release(std::size_t bytes);
    // The entry at `sequence` is now the first; a waiter of its own goes on at once.
    void advanceFront(std::size_t sequence);
    // Wakes every waiter; hold() then fails.
    void abandon();

    bool full() const { return held_ >= limit_; }
    std::size_t held() const { return held_; }
    std::size_t front() const { return front_; }
    std::size_t waiters() const { return waiters_; }

private:
    void waitForRoom(std::size_t sequence, std::size_t bytes, std::unique_lock<std::mutex> &guard);

    const std::size_t limit_;
    std::mutex lock_;
    std::condition_variable roomReady_;
    std::atomic<std::size_t> held_{0};
    std::atomic<std::size_t> front_{0};
    std::atomic<std::size_t> waiters_{0};
    std::multiset<std::size_t> waiterSequences_;
    std::atomic<bool> abandoned_{false};
};

} // namespace tarn
