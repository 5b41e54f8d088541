// The fake's serial port: one scripted device behind every port it opens (fake_platform.h).
#include "platform/serial.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <vector>

#include "platform/fake/fake_platform.h"
#include "platform/fake/serial_state.h"

namespace tarn {

namespace fake::serial {
std::mutex lock;
std::condition_variable changed;
State state;
} // namespace fake::serial

using fake::serial::changed;
using fake::serial::lock;
using fake::serial::Port;
using fake::serial::state;
using platform::INVALID_PORT;
using platform::PortHandle;

// One read or write from its start to its result. It keeps only a pointer to the caller's buffer,
// so the buffer must live until the transfer has completed or its wait has returned.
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

// Each thread sees the code of its own last failed call, as with GetLastError. Success does not
// reset it, so it means something only right after a false return.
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
    // A closed port keeps its entry with `open` false, which is how a late use is told from a
    // handle that was never opened; the latter is not counted. The caller holds the lock.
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

// The caller holds the lock and has checked that at least `length` bytes are queued; with fewer,
// the copy would run past the end of the queue.
void takeInput(const platform::Transfer &transfer) {
    auto *bytes = static_cast<std::uint8_t *>(transfer.target);
    std::copy_n(state.input.begin(), transfer.length, bytes);
    state.input.erase(state.input.begin(),
                      state.input.begin() + static_cast<std::ptrdiff_t>(transfer.length));
}

// Returns true only when the transfer is already complete. False with IO_PENDING means that
// waitTransfer must finish it; any other code means that it never started. A bad or cancelled
// handle is turned away before the script is read, so it uses up no scripted outcome.
bool start(PortHandle handle, platform::Transfer *transfer) {
    std::unique_lock<std::mutex> guard(lock);
    transfer->port = handle;
    Port *port = usable(handle);
    if (port == nullptr) {
        return fail(INVALID_HANDLE_CODE);
    }
    // Nothing clears this flag on an open port, so after a cancel every later start on the same
    // handle fails too.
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
            // With 5 bytes queued and 8 asked, the read takes nothing yet and becomes a pending
            // one, which waitFor completes once 8 bytes are there.
            transfer->outcome = fake::Outcome::PendingThenSucceeds;
            return fail(platform::IO_PENDING);
        } else {
            takeInput(*transfer);
        }
        transfer->succeeded = true;
        return true;
    default:
        // A pending write is not recorded here but in waitFor, so a write that is cancelled leaves
        // no record.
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
    // Assigning a fresh Port replaces the entry of a closed handle with the same value, so a
    // reused value starts open and not cancelled.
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
        // Works on a copy, so onWrite can replace the hook from another thread while this one runs
        // it.
        hook = state.writeHook;
    }
    if (hook) {
        const auto *bytes = static_cast<const std::uint8_t *>(transfer.source);
        hook(std::vector<std::uint8_t>(bytes, bytes + transfer.length));
    }
}
} // namespace

// Resets the transfer first, so one object can serve many writes in turn. The hook runs here only
// for a write that completes at once; waitTransfer runs it for a pending one, so a successful
// write triggers it once.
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
    // The wait releases the lock, but other ports may be opened meanwhile: adding entries to a
    // std::map does not move this one.
    Port &port = state.ports[transfer->port];
    const bool needsInput =
        !transfer->writing && transfer->outcome == fake::Outcome::PendingThenSucceeds;
    ++state.transfersWaiting;
    // The condition is tested before the first sleep, so input or a cancel that came between the
    // start and this call is not missed. Pending writes and reads scripted to fail pass at once.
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
    // A cancel wins even when enough input is queued: the read then takes nothing and the bytes
    // stay for later.
    if (port.cancelled) {
        transfer->succeeded = false;
        return;
    }
    transfer->succeeded = transfer->outcome == fake::Outcome::PendingThenSucceeds;
    // A write scripted as PendingThenFails is recorded although it reports failure, but its hook
    // does not run.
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

void platform::awaitInput(PortHandle /*port*/, Wakeup *wakeup, std::uint32_t milliseconds) {
    awaitWakeup(wakeup, milliseconds);
}

// Like the posix port's: the pause takes no byte, and the queue is all that waits, exactly.
bool platform::inputWaiting(PortHandle handle, bool /*exact*/, WaitingInput &input) {
    input.tookByte = false;
    std::function<void()> hook;
    {
        const std::lock_guard<std::mutex> guard(lock);
        hook = state.waitingHook;
    }
    if (hook) {
        // Called without the lock, because a hook that calls deviceSends takes the same
        // non-recursive mutex. The queue is measured afterwards, so the answer includes what the
        // hook sent.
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
    input.queued = static_cast<std::uint32_t>(state.input.size());
    return true;
}

bool platform::portGone(std::uint32_t code) {
    return code == fake::PORT_GONE_CODE;
}

void platform::cancelTransfers(PortHandle handle) {
    {
        const std::lock_guard<std::mutex> guard(lock);
        // Counted before the handle is checked, so a cancel on a closed handle adds to both
        // `cancels` and `usesAfterClose`.
        ++state.cancels;
        if (Port *port = usable(handle); port != nullptr) {
            port->cancelled = true;
        }
    }
    // Transfers of all ports share this condition variable, so all are woken and each tests its
    // own port.
    changed.notify_all();
}

// Closing wakes no waiting transfer. To end one, call cancelTransfers first, while the handle is
// still open; afterwards the cancel no longer reaches the port. A second close counts as a use
// after close, not as a close.
void platform::closePort(PortHandle handle) {
    const std::lock_guard<std::mutex> guard(lock);
    if (Port *port = usable(handle); port != nullptr) {
        port->open = false;
        ++state.closes;
    }
}

} // namespace tarn
