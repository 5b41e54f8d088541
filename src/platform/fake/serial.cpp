#include "platform/serial.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "platform/clock.h"
#include "platform/fake/fake_platform.h"

namespace tarn {

using platform::INVALID_PORT;
using platform::PortHandle;

struct platform::Transfer {
    PortHandle port = INVALID_PORT;
    fake::Outcome outcome = fake::Outcome::CompletesAtOnce;
    bool writing = false;
    const void *source = nullptr;
    void *target = nullptr;
    std::uint32_t length = 0;
    bool succeeded = false;
};

namespace {

constexpr std::uint32_t INVALID_HANDLE_CODE = 6; // ERROR_INVALID_HANDLE
constexpr std::uint32_t CANCELLED_CODE = 995;    // ERROR_OPERATION_ABORTED

struct Port {
    bool open = true;
    bool cancelled = false;
};

struct State {
    std::map<PortHandle, Port> ports;
    PortHandle nextHandle = 100;
    bool refuse = false;
    std::string lastPath;
    int opens = 0;
    int closes = 0;
    int dtrRaises = 0;
    int cancels = 0;
    int usesAfterClose = 0;
    int transfersWaiting = 0;
    std::deque<fake::Outcome> writeScript;
    std::deque<fake::Outcome> readScript;
    std::uint32_t rejectCode = 31;
    std::vector<std::vector<std::uint8_t>> writes;
    std::deque<std::uint8_t> input;
    bool failWaiting = false;
    std::uint32_t waitingFailure = 0;
    std::function<void()> waitingHook;
    std::function<void(const std::vector<std::uint8_t> &)> writeHook;
};

std::mutex lock;
std::condition_variable changed;
State state;
thread_local std::uint32_t errorCode = 0;

fake::Outcome next(std::deque<fake::Outcome> &script) {
    if (script.empty()) {
        return fake::Outcome::CompletesAtOnce;
    }
    const fake::Outcome outcome = script.front();
    script.pop_front();
    return outcome;
}

// The port behind a handle, or nullptr (and the use counted) when it is not open.
Port *usable(PortHandle handle) {
    const auto found = state.ports.find(handle);
    if (found == state.ports.end()) {
        return nullptr;
    }
    if (!found->second.open) {
        ++state.usesAfterClose;
        return nullptr;
    }
    return &found->second;
}

bool fail(std::uint32_t code) {
    errorCode = code;
    return false;
}

void recordWrite(const platform::Transfer &transfer) {
    const auto *bytes = static_cast<const std::uint8_t *>(transfer.source);
    state.writes.emplace_back(bytes, bytes + transfer.length);
}

void takeInput(const platform::Transfer &transfer) {
    auto *bytes = static_cast<std::uint8_t *>(transfer.target);
    std::copy_n(state.input.begin(), transfer.length, bytes);
    state.input.erase(state.input.begin(),
                      state.input.begin() + static_cast<std::ptrdiff_t>(transfer.length));
}

bool start(PortHandle handle, platform::Transfer *transfer) {
    std::unique_lock<std::mutex> guard(lock);
    transfer->port = handle;
    Port *port = usable(handle);
    if (port == nullptr) {
        return fail(INVALID_HANDLE_CODE);
    }
    if (port->cancelled) {
        return fail(CANCELLED_CODE);
    }
    transfer->outcome = next(transfer->writing ? state.writeScript : state.readScript);
    switch (transfer->outcome) {
    case fake::Outcome::RejectedAtOnce:
        return fail(state.rejectCode);
    case fake::Outcome::CompletesAtOnce:
        if (transfer->writing) {
            recordWrite(*transfer);
        } else if (state.input.size() < transfer->length) {
            transfer->outcome = fake::Outcome::PendingThenSucceeds;
            return fail(platform::IO_PENDING);
        } else {
            takeInput(*transfer);
        }
        transfer->succeeded = true;
        return true;
    default:
        return fail(platform::IO_PENDING);
    }
}

} // namespace

// --- the seam --------------------------------------------------------------------------------

void platform::formatDevicePath(char (&path)[DEVICE_PATH_SIZE], const char *portName) {
    std::snprintf(path, DEVICE_PATH_SIZE, "%s", portName);
}

PortHandle platform::openPort(const char *path) {
    const std::lock_guard<std::mutex> guard(lock);
    state.lastPath = path;
    if (state.refuse) {
        return INVALID_PORT;
    }
    ++state.opens;
    const PortHandle handle = state.nextHandle++;
    state.ports[handle] = Port{};
    return handle;
}

void platform::raiseDtr(PortHandle handle) {
    const std::lock_guard<std::mutex> guard(lock);
    if (usable(handle) != nullptr) {
        ++state.dtrRaises;
    }
}

platform::Transfer *platform::createTransfer() {
    return new (std::nothrow) Transfer{};
}

void platform::destroyTransfer(Transfer *transfer) {
    delete transfer;
}

namespace {
// Outside the lock: the hook may drive the library, which calls back into the fake.
void afterWrite(const platform::Transfer &transfer) {
    std::function<void(const std::vector<std::uint8_t> &)> hook;
    {
        const std::lock_guard<std::mutex> guard(lock);
        hook = state.writeHook;
    }
    if (hook) {
        const auto *bytes = static_cast<const std::uint8_t *>(transfer.source);
        hook(std::vector<std::uint8_t>(bytes, bytes + transfer.length));
    }
}
} // namespace

bool platform::startWrite(PortHandle port, const void *buffer, std::uint32_t length,
                          Transfer *transfer) {
    *transfer = Transfer{};
    transfer->writing = true;
    transfer->source = buffer;
    transfer->length = length;
    const bool completed = start(port, transfer);
    if (completed) {
        afterWrite(*transfer);
    }
    return completed;
}

bool platform::startRead(PortHandle port, void *buffer, std::uint32_t length, Transfer *transfer) {
    *transfer = Transfer{};
    transfer->target = buffer;
    transfer->length = length;
    return start(port, transfer);
}

std::uint32_t platform::lastError() {
    return errorCode;
}

namespace {
void waitFor(platform::Transfer *transfer) {
    std::unique_lock<std::mutex> guard(lock);
    Port &port = state.ports[transfer->port];
    const bool needsInput =
        !transfer->writing && transfer->outcome == fake::Outcome::PendingThenSucceeds;
    ++state.transfersWaiting;
    changed.wait(guard, [&] {
        if (port.cancelled) {
            return true;
        }
        if (transfer->outcome == fake::Outcome::PendingUntilCancelled) {
            return false;
        }
        return !needsInput || state.input.size() >= transfer->length;
    });
    --state.transfersWaiting;
    if (port.cancelled) {
        transfer->succeeded = false;
        return;
    }
    transfer->succeeded = transfer->outcome == fake::Outcome::PendingThenSucceeds;
    if (transfer->writing) {
        recordWrite(*transfer);
    } else if (transfer->succeeded) {
        takeInput(*transfer);
    }
}
} // namespace

void platform::waitTransfer(Transfer *transfer) {
    waitFor(transfer);
    if (transfer->writing && transfer->succeeded) {
        afterWrite(*transfer);
    }
}

bool platform::transferResult(PortHandle /*port*/, Transfer *transfer) {
    return transfer->succeeded;
}

bool platform::bytesWaiting(PortHandle handle, std::uint32_t &count) {
    std::function<void()> hook;
    {
        const std::lock_guard<std::mutex> guard(lock);
        hook = state.waitingHook;
    }
    if (hook) {
        hook();
    }
    const std::lock_guard<std::mutex> guard(lock);
    Port *port = usable(handle);
    // As on Windows, a cancel ends transfers but leaves the queue readable.
    if (port == nullptr) {
        return fail(INVALID_HANDLE_CODE);
    }
    if (state.failWaiting) {
        return fail(state.waitingFailure);
    }
    count = static_cast<std::uint32_t>(state.input.size());
    return true;
}

// The fake's wakeup: a raise runs the test's hook on the raising thread, then stays until a
// pause takes it. A pause with a time limit passes that time on the fake clock; one without a
// limit waits for a raise in real time.
struct platform::Wakeup {
    std::mutex lock;
    std::condition_variable raisedChanged;
    bool raised = false;
};

namespace {
std::mutex wakeupHookLock;
std::function<void()> wakeupHook;
} // namespace

platform::Wakeup *platform::createWakeup() {
    return new (std::nothrow) Wakeup{};
}

void platform::destroyWakeup(Wakeup *wakeup) {
    delete wakeup;
}

void platform::raiseWakeup(Wakeup *wakeup) {
    std::function<void()> hook;
    {
        const std::lock_guard<std::mutex> guard(wakeupHookLock);
        hook = wakeupHook;
    }
    if (hook) {
        hook();
    }
    if (wakeup != nullptr) {
        {
            const std::lock_guard<std::mutex> guard(wakeup->lock);
            wakeup->raised = true;
        }
        wakeup->raisedChanged.notify_all();
    }
}

void platform::awaitWakeup(Wakeup *wakeup, std::uint32_t milliseconds) {
    if (wakeup == nullptr) {
        sleepMs(milliseconds);
        return;
    }
    std::unique_lock<std::mutex> guard(wakeup->lock);
    if (milliseconds == WAIT_FOREVER) {
        wakeup->raisedChanged.wait(guard, [wakeup] { return wakeup->raised; });
    } else if (!wakeup->raised) {
        guard.unlock();
        sleepMs(milliseconds);
        guard.lock();
    }
    wakeup->raised = false;
}

std::uint32_t platform::awaitInput(PortHandle /*port*/, Wakeup *wakeup, std::uint32_t milliseconds,
                                   std::uint8_t & /*byte*/) {
    awaitWakeup(wakeup, milliseconds);
    return 0;
}

void fake::onWakeup(std::function<void()> hook) {
    const std::lock_guard<std::mutex> guard(wakeupHookLock);
    wakeupHook = std::move(hook);
}

bool platform::portGone(std::uint32_t code) {
    return code == fake::PORT_GONE_CODE;
}

void platform::cancelTransfers(PortHandle handle) {
    {
        const std::lock_guard<std::mutex> guard(lock);
        ++state.cancels;
        if (Port *port = usable(handle); port != nullptr) {
            port->cancelled = true;
        }
    }
    changed.notify_all();
}

void platform::closePort(PortHandle handle) {
    const std::lock_guard<std::mutex> guard(lock);
    if (Port *port = usable(handle); port != nullptr) {
        port->open = false;
        ++state.closes;
    }
}

// --- test controls ---------------------------------------------------------------------------

void fake::resetSerial() {
    const std::lock_guard<std::mutex> guard(lock);
    state = State{};
}

void fake::refuseOpens(bool refuse) {
    const std::lock_guard<std::mutex> guard(lock);
    state.refuse = refuse;
}

void fake::setNextHandle(PortHandle handle) {
    const std::lock_guard<std::mutex> guard(lock);
    state.nextHandle = handle;
}

std::string fake::lastOpenedPath() {
    const std::lock_guard<std::mutex> guard(lock);
    return state.lastPath;
}

int fake::opens() {
    const std::lock_guard<std::mutex> guard(lock);
    return state.opens;
}

int fake::closes() {
    const std::lock_guard<std::mutex> guard(lock);
    return state.closes;
}

int fake::dtrRaises() {
    const std::lock_guard<std::mutex> guard(lock);
    return state.dtrRaises;
}

int fake::cancels() {
    const std::lock_guard<std::mutex> guard(lock);
    return state.cancels;
}

int fake::usesAfterClose() {
    const std::lock_guard<std::mutex> guard(lock);
    return state.usesAfterClose;
}

int fake::transfersWaiting() {
    const std::lock_guard<std::mutex> guard(lock);
    return state.transfersWaiting;
}

void fake::scriptWrites(std::vector<Outcome> outcomes) {
    const std::lock_guard<std::mutex> guard(lock);
    state.writeScript.assign(outcomes.begin(), outcomes.end());
}

void fake::scriptReads(std::vector<Outcome> outcomes) {
    const std::lock_guard<std::mutex> guard(lock);
    state.readScript.assign(outcomes.begin(), outcomes.end());
}

void fake::setRejectCode(std::uint32_t code) {
    const std::lock_guard<std::mutex> guard(lock);
    state.rejectCode = code;
}

std::vector<std::vector<std::uint8_t>> fake::writes() {
    const std::lock_guard<std::mutex> guard(lock);
    return state.writes;
}

std::vector<std::uint8_t> fake::writtenBytes() {
    const std::lock_guard<std::mutex> guard(lock);
    std::vector<std::uint8_t> all;
    for (const auto &write : state.writes) {
        all.insert(all.end(), write.begin(), write.end());
    }
    return all;
}

void fake::onWrite(std::function<void(const std::vector<std::uint8_t> &)> hook) {
    const std::lock_guard<std::mutex> guard(lock);
    state.writeHook = std::move(hook);
}

void fake::clearWrites() {
    const std::lock_guard<std::mutex> guard(lock);
    state.writes.clear();
}

void fake::deviceSends(const std::vector<std::uint8_t> &bytes) {
    {
        const std::lock_guard<std::mutex> guard(lock);
        state.input.insert(state.input.end(), bytes.begin(), bytes.end());
    }
    changed.notify_all();
}

void fake::deviceSendsHeader(std::uint32_t value, std::uint32_t type) {
    std::vector<std::uint8_t> bytes(8);
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
        bytes[4 + i] = static_cast<std::uint8_t>(type >> (8 * i));
    }
    deviceSends(bytes);
}

std::size_t fake::bytesQueued() {
    const std::lock_guard<std::mutex> guard(lock);
    return state.input.size();
}

void fake::failBytesWaiting(bool fail, std::uint32_t code) {
    const std::lock_guard<std::mutex> guard(lock);
    state.failWaiting = fail;
    state.waitingFailure = code;
}

void fake::onBytesWaiting(std::function<void()> hook) {
    const std::lock_guard<std::mutex> guard(lock);
    state.waitingHook = std::move(hook);
}

} // namespace tarn
