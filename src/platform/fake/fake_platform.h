// Test controls of the fake platform. Tests link the fake in place of win32/ or posix/ and script
// it through these calls; the library code never includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/directory.h"
#include "platform/port_handle.h"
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
// How many times startThread ran, and what it was given last. startThread records its call and
// starts nothing, so tests drive the receiver by hand.
int threadStarts();
ThreadStart lastThreadStart();
// Runs inside every startThread call, before it records the call (to hold a first call there
// while other threads race it). Empty: none.
void onThreadStart(std::function<void()> hook);
// Outcomes for the next thread starts, the receiver's (startThread) and the workers'
// (startJoinableThread) alike, in order; afterwards every start runs. A failed startThread is
// still counted and recorded; a failed startJoinableThread returns nullptr.
enum class StartOutcome { Runs, Fails };
void scriptThreadStarts(std::vector<StartOutcome> outcomes);
// Joinable threads started since the program started, and how many of them were joined.
int joinableThreadsStarted();
int joinableThreadsJoined();
// What processorCount says, whatever machine runs the tests, so a test that asks for up to this
// many workers gets them.
inline constexpr unsigned PROCESSORS = 16;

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

// --- serial ports --------------------------------------------------------------------------
// One scripted device behind every port the fake opens. What the host writes is recorded per
// write; what the test makes the device send waits in the input queue until the host reads it.
// Every control is safe to call from any thread.
enum class Outcome {
    CompletesAtOnce,       // the start reports completion
    PendingThenSucceeds,   // the start reports IO_PENDING; the wait ends with success
    RejectedAtOnce,        // the start fails with the reject code (31 unless set)
    PendingThenFails,      // IO_PENDING, then the completed operation reports failure
    PendingUntilCancelled, // IO_PENDING until cancelTransfers on the port ends it with failure
};

// Back to the start: no port open, nothing recorded or queued, every outcome CompletesAtOnce,
// handles numbered from 100.
void resetSerial();
// Opens fail (INVALID_PORT) while set.
void refuseOpens(bool refuse);
// The value the next open returns, to reuse a closed handle's value as Windows and Linux may.
void setNextHandle(platform::PortHandle handle);
std::string lastOpenedPath();
int opens();
int closes();
int dtrRaises();
int cancels();
// Calls made with a handle that was already closed; the link must never make one.
int usesAfterClose();
// Transfers now inside waitTransfer.
int transfersWaiting();

// Outcomes for the next writes or reads, in order; afterwards CompletesAtOnce. A read that is
// to complete at once but finds fewer bytes queued than asked waits for them (or a cancel).
void scriptWrites(std::vector<Outcome> outcomes);
void scriptReads(std::vector<Outcome> outcomes);
void setRejectCode(std::uint32_t code);
// The bytes of each completed (or failed-after-pending) write, in order.
std::vector<std::vector<std::uint8_t>> writes();
std::vector<std::uint8_t> writtenBytes();
void clearWrites();
// Runs on the writing thread after each write that succeeded, with its bytes (the device
// reacting to what it received).
void onWrite(std::function<void(const std::vector<std::uint8_t> &)> hook);

// Device to host.
void deviceSends(const std::vector<std::uint8_t> &bytes);
void deviceSendsHeader(std::uint32_t value, std::uint32_t type);
std::size_t bytesQueued();
// The failure code that platform::portGone takes for an unplugged port
// (ERROR_DEVICE_NOT_CONNECTED); setRejectCode and failInputWaiting may give it.
inline constexpr std::uint32_t PORT_GONE_CODE = 1167;
// inputWaiting fails with `code` while set: ERROR_GEN_FAILURE by default, a passing fault;
// PORT_GONE_CODE, an unplugged device.
void failInputWaiting(bool fail, std::uint32_t code = 31);
// Runs inside every inputWaiting call, before it answers (for races with the other thread).
void onInputWaiting(std::function<void()> hook);
// Runs on the raising thread at every raise of the receiver's wakeup, before the raise is
// recorded (a test driving the receiver by hand polls it there, as the woken thread would). Empty:
// none.
void onWakeup(std::function<void()> hook);

// --- package walk and source files -------------------------------------------------------------
// The fake directory search knows only scripted folders; any other folder cannot be listed. A
// folder is named by its disk path as the walk forms it (the pattern without "/*.*"). Each folder
// has a distinct identity unless a test gives two the same one. Source files are the real files;
// opening or reading one of them can be made to fail. Host thread only; the workers of a pack
// read the controls that the test set before the call.
struct ListedItem {
    std::string name;
    bool isDirectory;
};
void setListing(const std::string &folder, std::vector<ListedItem> items);
void setFolderIdentity(const std::string &folder, platform::FileIdentity identity);
// The folder is listed from the real disk at the moment its search starts (so files the pack
// itself made are in it), "." and ".." first, then the names in ascending or descending order.
void listRealFolder(const std::string &folder, bool descending);
void failOpenOf(const std::string &path);
// Reads of `path` deliver its first `bytes` bytes and then fail.
void failReadOf(const std::string &path, std::size_t bytes);
// The next `count` startDeflate calls return Z_MEM_ERROR.
void failDeflateInit(int count);
// After `bytes` bytes of `path` have been read, the file on disk is cut or extended to
// `newLength` bytes, as if another program changed it while it was packed.
void resizeWhileRead(const std::string &path, std::size_t bytes, std::uint64_t newLength);
// Forgets every listing, identity and failure above.
void resetPackageFakes();

} // namespace tarn::fake
