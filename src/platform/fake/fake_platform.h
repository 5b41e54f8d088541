// Test controls of the fake platform. Tests link the fake in place of win32/ or posix/ and script
// it through these calls; the library code never includes this header.
#pragma once

#include <cstdint>

#include "platform/thread.h"

namespace tarn::fake {

// --- clock -------------------------------------------------------------------------------------
// The fake tick starts at 0 and moves only when a test sets or advances it, or when sleepMs runs
// (it advances by the pause and yields for a moment of real time).
void setTick(std::uint32_t tick);
void advanceTick(std::uint32_t milliseconds);

// --- threads -----------------------------------------------------------------------------------
struct ThreadStart {
    platform::ThreadEntry entry;
    void *argument;
};
// How many times startThread ran, and what it was given last.
int threadStarts();
ThreadStart lastThreadStart();
// When false (the default), startThread records its call and starts nothing, so tests can drive
// the receiver by hand; when true it also starts a real detached thread.
void setRunThreads(bool run);

} // namespace tarn::fake
