// The serial port of the link: connect, disconnect, the two blocking transfers and closing.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/plain_number.h"
#include "link/link_state.h"
#include "platform/serial.h"

namespace tarn {

using platform::INVALID_PORT;
using platform::PortHandle;

namespace {

struct Direction {
    bool (*start)(PortHandle, void *, std::uint32_t, platform::Transfer *);
    void (*reportStartFailure)(std::uint32_t code);
    const char *completionFailure;
};

bool startWrite(PortHandle port, void *buffer, std::uint32_t length, platform::Transfer *transfer) {
    return platform::startWrite(port, buffer, length, transfer);
}

const Direction WRITE{&startWrite,
                      [](std::uint32_t code) { std::printf("Error. WriteFile : %x \n", code); },
                      "Error. WriteFile - GetOverlappedResult \n"};
const Direction READ{&platform::startRead,
                     [](std::uint32_t /*code*/) { std::printf("Error. ReadFile \n"); },
                     "Error. ReadFile - GetOverlappedResult \n"};

// Whether a failed transfer's port is still the open link. Once the library itself has closed
// the link (a disconnect, the watchdog, an unplug the receiver saw, a launch that ends the link),
// its transfers fail because they were cancelled on purpose: that is no news, and nothing is
// printed for them.
bool stillLinked(const std::atomic<PortHandle> &link, PortHandle port) {
    return port != INVALID_PORT && link == port;
}

// One transfer on `record`: completed at once, or pending and waited for, or failed; `failure`
// gets the failure's code, taken before the diagnostic is printed. A buffer or record that could
// not be allocated fails as a start rejected at once.
bool transferOn(platform::Transfer *record, const Direction &direction,
                const std::atomic<PortHandle> &link, PortHandle port, void *buffer,
                std::uint32_t length, std::uint32_t &failure) {
    failure = platform::NOT_ENOUGH_MEMORY;
    if (buffer == nullptr || record == nullptr) {
        direction.reportStartFailure(failure);
        return false;
    }
    bool succeeded = direction.start(port, buffer, length, record);
    if (!succeeded) {
        failure = platform::lastError();
        if (failure != platform::IO_PENDING) {
            if (stillLinked(link, port)) {
                direction.reportStartFailure(failure);
            }
        } else {
            platform::waitTransfer(record);
            succeeded = platform::transferResult(port, record);
            if (!succeeded) {
                failure = platform::lastError();
            }
            if (!succeeded && stillLinked(link, port)) {
                std::printf("%s", direction.completionFailure);
            }
        }
    }
    return succeeded;
}

// Closes a handle taken out of portHandle once neither thread still uses it. A thread that
// published it before the exchange is ended by the cancel (the receiver's pause by the wakeup)
// and lets go, clearing its slot; one that publishes it after sees the exchange and never uses
// it. Neither slot is held while its thread waits for anything but a transfer or a pause. Once
// no slot holds the handle no transfer starts on it; the last cancel then also ends the read a
// receiver's pause left in flight, which holds no slot between pauses.
void retire(LinkGuard &guard, platform::Wakeup *wakeup, PortHandle port) {
    while (guard.inUse(port)) {
        platform::cancelTransfers(port);
        platform::raiseWakeup(wakeup);
        std::this_thread::yield();
    }
    platform::cancelTransfers(port);
    platform::closePort(port);
}

} // namespace

std::uint32_t answerLimitFromEnvironment() {
    return static_cast<std::uint32_t>(
        plainNumber(std::getenv("TARN_ANSWER_TIMEOUT_MS"), MAX_ANSWER_LIMIT_MS));
}

LinkState::LinkState() : receiverWakeup(platform::createWakeup()) {}

LinkState::~LinkState() {
    platform::destroyWakeup(receiverWakeup);
}

namespace link {

std::uint32_t connect(LinkState &link, const char *portName) {
    if (link.portHandle != INVALID_PORT) {
        return NUBO_DEV_ERR_ALREADY_CONNECTED;
    }
    if (portName == nullptr) {
        return NUBO_DEV_ERR_NO_DEVICE;
    }
    char path[platform::DEVICE_PATH_SIZE];
    platform::formatDevicePath(path, portName);
    // A new generation before the handle is published: the receiver then never takes the new
    // link for the old one, whatever the handle's value.
    ++link.linkGuard.generation;
    const PortHandle opened = platform::openPort(path);
    if (opened == INVALID_PORT) {
        // A connect on another thread may have opened the port a moment earlier.
        return link.portHandle == INVALID_PORT ? NUBO_DEV_ERR_NO_DEVICE
                                               : NUBO_DEV_ERR_ALREADY_CONNECTED;
    }
    // Published only over no link: of two connects at once one wins, and the other closes its
    // own handle, which no other thread has seen.
    PortHandle none = INVALID_PORT;
    if (!link.portHandle.compare_exchange_strong(none, opened)) {
        platform::closePort(opened);
        return NUBO_DEV_ERR_ALREADY_CONNECTED;
    }
    platform::raiseWakeup(link.receiverWakeup); // an idle receiver sleeps until a link opens
    // The receiver may already poll the port, and in principle drop it.
    {
        const PortUse use(link.portHandle, link.linkGuard, callerHazard(link),
                          currentLink(link.portHandle, link.linkGuard));
        if (use.handle() == opened) {
            platform::raiseDtr(use.handle());
        }
    }
    return NUBO_DEV_OK;
}

std::uint32_t disconnect(LinkState &link) {
    return closeLink(link) ? NUBO_DEV_OK : NUBO_DEV_ERR_NOT_CONNECTED;
}

bool closeLink(LinkState &link) {
    const PortHandle port = link.portHandle.exchange(INVALID_PORT);
    if (port == INVALID_PORT) {
        return false;
    }
    retire(link.linkGuard, link.receiverWakeup, port);
    return true;
}

std::atomic<PortHandle> &callerHazard(LinkState &link) {
    return link.callbackThread == std::this_thread::get_id() ? link.linkGuard.receiverHazard
                                                             : link.linkGuard.hostHazard;
}

WriteRecord::WriteRecord() : record_(platform::createTransfer()) {}

WriteRecord::~WriteRecord() {
    if (record_ != nullptr) {
        platform::destroyTransfer(record_);
    }
}

bool writePort(LinkState &link, LinkRef ref, const WriteRecord &record, const void *buffer,
               std::uint32_t length) {
    bool succeeded = false;
    bool gone = false;
    {
        const PortUse use(link.portHandle, link.linkGuard, callerHazard(link), ref);
        std::uint32_t failure = 0;
        // The bytes are only read; the shared transfer code takes one pointer type.
        succeeded = transferOn(record.get(), WRITE, link.portHandle, use.handle(),
                               const_cast<void *>(buffer), length, failure);
        gone = !succeeded && use.handle() != INVALID_PORT && platform::portGone(failure);
    }
    // Closed only once the slot is clear: the close waits for every published use to end.
    if (gone && link.linkGuard.generation == ref.generation &&
        link.portHandle.compare_exchange_strong(ref.handle, INVALID_PORT)) {
        retire(link.linkGuard, link.receiverWakeup, ref.handle);
    }
    return succeeded;
}

bool readPort(const LinkState &link, platform::Transfer *&record, PortHandle port, void *buffer,
              std::uint32_t length, std::uint32_t &failure) {
    if (record == nullptr) {
        record = platform::createTransfer();
    }
    return transferOn(record, READ, link.portHandle, port, buffer, length, failure);
}

} // namespace link
} // namespace tarn
