// Keeps a port handle from being closed while a thread uses it.
//
// Closing the link takes the handle out of portHandle with one exchange, but the other thread
// may have read the handle just before and still be about to use it; closing at once would let
// it call into a closed handle, or into whatever file reuses the handle's value. So each thread
// publishes the handle it is about to use in its own hazard slot and then reads portHandle again:
// if the link changed in between, it does not use the handle. The closer, after its exchange,
// cancels the port's transfers until neither slot holds the old handle, and only then closes it.
// Every access is sequentially consistent, so either the user sees the exchange or the closer
// sees the published handle.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/port_handle.h"

namespace tarn {

struct LinkGuard {
    std::atomic<platform::PortHandle> hostHazard{platform::INVALID_PORT};     // writes
    std::atomic<platform::PortHandle> receiverHazard{platform::INVALID_PORT}; // queue and reads
    // Counts the opens, so the receiver can tell a new link from the one it was reading even
    // when the new handle has the old one's value.
    std::atomic<std::uint32_t> generation{0};

    bool inUse(platform::PortHandle port) const {
        return hostHazard == port || receiverHazard == port;
    }
};

// The handle of the open link published in `hazard` for this scope, or INVALID_PORT when no link
// is open or it changed while being published. Scopes nest: the slot gets back what it held.
class PortUse {
public:
    PortUse(const std::atomic<platform::PortHandle> &portHandle,
            std::atomic<platform::PortHandle> &hazard)
        : slot(hazard), previous(hazard.load()), port(portHandle.load()) {
        if (port == platform::INVALID_PORT) {
            return;
        }
        slot = port;
        if (portHandle.load() != port) {
            slot = previous;
            port = platform::INVALID_PORT;
        }
    }
    ~PortUse() { slot = previous; }
    PortUse(const PortUse &) = delete;
    PortUse &operator=(const PortUse &) = delete;

    platform::PortHandle handle() const { return port; }

private:
    std::atomic<platform::PortHandle> &slot;
    platform::PortHandle previous;
    platform::PortHandle port;
};

} // namespace tarn
