/*
 * A clock that moves only when told to: sleepMs adds the whole pause to the tick but really sleeps
 * 200 microseconds, letting other threads run. Sums wrap at 2^32.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/fake/fake_platform.h"

namespace tarn {

namespace {
std::atomic<std::uint32_t> fakeTick{0};
} // namespace

void fake::setTick(std::uint32_t tick) {
    fakeTick = tick;
}
void fake::advanceTick(std::uint32_t milliseconds) {
    fakeTick += milliseconds;
}

std::uint32_t platform::tickCount() {
    return fakeTick;
}

void platform::sleepMs(std::uint32_t milliseconds) {
    fakeTick += milliseconds;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

} // namespace tarn
