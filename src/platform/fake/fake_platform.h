// Test controls of the fake platform. Tests link the fake in place of win32/ or posix/ and script
// it through these calls; the library code never includes this header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// --- devices -----------------------------------------------------------------------------------
// One present USB device. Every text holds the exact bytes the platform reports, so its size is
// the reported size: add the terminator with `terminated`, or leave it off to script a value
// stored without one. A text of more than 256 bytes fails to read, as it does on Windows.
struct Device {
    std::optional<std::string> description; // none: the description cannot be read
    bool keyOpens = true;
    std::optional<std::string> portName;     // the "PortName" value; none: missing
    std::optional<std::string> symbolicName; // the "SymbolicName" value; none: missing
};
// `text` followed by its terminator.
std::string terminated(std::string_view text);
// Replaces the device set that the next listings obtain (positions are the indexes), makes it
// obtainable again and forgets the positions asked so far.
void setDevices(std::vector<Device> devices);
// When false, the device set cannot be obtained: no device stands at any position.
void setDeviceSetObtainable(bool obtainable);
// Every position asked of selectDevice since setDevices, in order.
std::vector<std::uint32_t> askedPositions();
// How many device sets and keys are open now (each closes when it goes out of scope).
int openDeviceSets();
int openDeviceKeys();

} // namespace tarn::fake
