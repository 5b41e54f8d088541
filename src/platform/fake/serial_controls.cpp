// The test controls of the fake serial port (fake_platform.h).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/fake/fake_platform.h"
#include "platform/fake/serial_state.h"

namespace tarn::fake {

using serial::lock;
using serial::state;

// Replaces the whole state, hooks and port entries included, so handles from before become unknown
// and their use is no longer counted. Call it only when no transfer is waiting, because waitFor
// holds a reference to its port's entry.
void resetSerial() {
    const std::lock_guard<std::mutex> guard(lock);
    state = serial::State{};
}

void refuseOpens(bool refuse) {
    const std::lock_guard<std::mutex> guard(lock);
    state.refuse = refuse;
}

// Numbering goes on from here: after 100 is set, the next two opens return 100 and 101.
void setNextHandle(platform::PortHandle handle) {
    const std::lock_guard<std::mutex> guard(lock);
    state.nextHandle = handle;
}

std::string lastOpenedPath() {
    const std::lock_guard<std::mutex> guard(lock);
    return state.lastPath;
}

int opens() {
    const std::lock_guard<std::mutex> guard(lock);
    return state.opens;
}

int closes() {
    const std::lock_guard<std::mutex> guard(lock);
    return state.closes;
}

int dtrRaises() {
    const std::lock_guard<std::mutex> guard(lock);
    return state.dtrRaises;
}

int cancels() {
    const std::lock_guard<std::mutex> guard(lock);
    return state.cancels;
}

int usesAfterClose() {
    const std::lock_guard<std::mutex> guard(lock);
    return state.usesAfterClose;
}

int transfersWaiting() {
    const std::lock_guard<std::mutex> guard(lock);
    return state.transfersWaiting;
}

// Replaces what is left of an earlier script rather than adding to it; scriptReads does the same.
void scriptWrites(std::vector<Outcome> outcomes) {
    const std::lock_guard<std::mutex> guard(lock);
    state.writeScript.assign(outcomes.begin(), outcomes.end());
}

void scriptReads(std::vector<Outcome> outcomes) {
    const std::lock_guard<std::mutex> guard(lock);
    state.readScript.assign(outcomes.begin(), outcomes.end());
}

void setRejectCode(std::uint32_t code) {
    const std::lock_guard<std::mutex> guard(lock);
    state.rejectCode = code;
}

// Returns a copy, so the test can examine it while other threads go on writing.
std::vector<std::vector<std::uint8_t>> writes() {
    const std::lock_guard<std::mutex> guard(lock);
    return state.writes;
}

// Joins the writes in order, for tests that do not care how the bytes were split.
std::vector<std::uint8_t> writtenBytes() {
    const std::lock_guard<std::mutex> guard(lock);
    std::vector<std::uint8_t> all;
    for (const auto &write : state.writes) {
        all.insert(all.end(), write.begin(), write.end());
    }
    return all;
}

void onWrite(std::function<void(const std::vector<std::uint8_t> &)> hook) {
    const std::lock_guard<std::mutex> guard(lock);
    state.writeHook = std::move(hook);
}

void clearWrites() {
    const std::lock_guard<std::mutex> guard(lock);
    state.writes.clear();
}

void deviceSends(const std::vector<std::uint8_t> &bytes) {
    {
        const std::lock_guard<std::mutex> guard(lock);
        state.input.insert(state.input.end(), bytes.begin(), bytes.end());
    }
    // Notified after the lock is released, so a woken read can take it at once. A read that still
    // finds too few bytes goes back to sleep.
    serial::changed.notify_all();
}

// Sends 8 bytes, value before type, each with its lowest byte first: value 0x0102 and type 3 give
// 02 01 00 00 03 00 00 00.
void deviceSendsHeader(std::uint32_t value, std::uint32_t type) {
    std::vector<std::uint8_t> bytes(8);
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
        bytes[4 + i] = static_cast<std::uint8_t>(type >> (8 * i));
    }
    deviceSends(bytes);
}

std::size_t bytesQueued() {
    const std::lock_guard<std::mutex> guard(lock);
    return state.input.size();
}

// The code matters only while `fail` is true. The onInputWaiting hook still runs before the
// failure is reported.
void failInputWaiting(bool fail, std::uint32_t code) {
    const std::lock_guard<std::mutex> guard(lock);
    state.failWaiting = fail;
    state.waitingFailure = code;
}

void onInputWaiting(std::function<void()> hook) {
    const std::lock_guard<std::mutex> guard(lock);
    state.waitingHook = std::move(hook);
}

} // namespace tarn::fake
