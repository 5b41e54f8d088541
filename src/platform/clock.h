// The receiver's clock and its pause between polls.
#pragma once

#include <cstdint>

namespace tarn::platform {

// Milliseconds from an arbitrary start, wrapping at 2^32 (timeGetTime; CLOCK_MONOTONIC on posix).
// Any thread.
std::uint32_t tickCount();

// Pauses the calling thread for about `milliseconds` (Sleep; nanosleep). Any thread.
void sleepMs(std::uint32_t milliseconds);

} // namespace tarn::platform
