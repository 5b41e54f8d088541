// Limits for tests whose subject may hang: a request run on a thread of its own whose result is
// awaited for a bounded time, and a bounded wait for a condition. Each fails the test at its
// limit instead of leaving it to ctest's time-out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace tarn::test {

// Long enough for anything a test waits for (the watchdog needs a little over 5 s), short enough
// that a hang fails the test well before ctest's time-out.
inline constexpr std::chrono::seconds HANG_LIMIT{20};

// Starts request() on a detached thread. Unlike std::async's, this future does not wait for the
// thread when it is destroyed, so a test that gives up on a hung request is not held by it.
template <typename Request> std::future<std::uint32_t> startRequest(Request request) {
    std::promise<std::uint32_t> promise;
    std::future<std::uint32_t> result = promise.get_future();
    std::thread([request, promise = std::move(promise)]() mutable {
        promise.set_value(request());
    }).detach();
    return result;
}

// The request's result, or a failed test once `limit` has passed. A request still running then
// is inside the library on its own thread and the process cannot end cleanly, so it ends at once
// with the failure reported.
template <typename Rep, typename Period>
std::uint32_t resultWithin(std::future<std::uint32_t> &result,
                           std::chrono::duration<Rep, Period> limit) {
    if (result.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the request still waits after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()
                      << " ms";
        std::fflush(stdout);
        std::_Exit(1);
    }
    return result.get();
}

// Waits until condition() holds (true) or `limit` has passed (false); it polls every millisecond.
template <typename Condition, typename Rep, typename Period>
bool waitUntil(Condition condition, std::chrono::duration<Rep, Period> limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace tarn::test
