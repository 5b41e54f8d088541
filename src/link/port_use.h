// Keeps a port handle from being closed while a thread uses it.
//
// Closing the link takes the handle out of portHandle with one exchange, but the other thread
// may have read the handle just before and still be about to use it; closing at once would let
// it call into a closed handle, or into whatever file reuses the handle's value. So each user
// publishes the handle it is about to use in its own hazard slot and then reads portHandle again:
// if the link changed in between, it does not use the handle. The closer, after its exchange,
// cancels the port's transfers until neither slot holds the old handle, and only then closes it.
// Every access is sequentially consistent, so either the user sees the exchange or the closer
// sees the published handle.
//
// There are two users, each with a slot of its own: the host's thread, and the receiver thread,
// which runs the console callback (a connect there publishes in the receiver's slot). A slot is
// cleared when its use ends, never restored to an earlier value, and uses do not nest: a slot can
// never be left naming a port, so a close always ends.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/port_handle.h"

namespace tarn {

// One open of a port: handle values repeat from one open to the next, open counts do not.
struct LinkRef {
    platform::PortHandle handle;
    std::uint32_t generation;
};

struct LinkGuard {
    std::atomic<platform::PortHandle> hostHazard{platform::INVALID_PORT};     // host's thread
    std::atomic<platform::PortHandle> receiverHazard{platform::INVALID_PORT}; // receiver thread
    // Counts the opens, so the receiver and a request can tell a new link from the one they were
    // using even when the new handle has the old one's value.
    std::atomic<std::uint32_t> generation{0};

    bool inUse(platform::PortHandle port) const {
        return hostHazard == port || receiverHazard == port;
    }
};

// The handle of `link` published in `hazard` for this scope, or INVALID_PORT when that link is
// no longer the open one (closed, or replaced by another open) or changed while being published.
class PortUse {
public:
    PortUse(const std::atomic<platform::PortHandle> &portHandle, const LinkGuard &guard,
            std::atomic<platform::PortHandle> &hazard, LinkRef link)
        : slot_(hazard), port_(link.handle) {
        if (port_ == platform::INVALID_PORT) {
            return;
        }
        slot_ = port_;
        if (portHandle.load() != port_ || guard.generation.load() != link.generation) {
            slot_ = platform::INVALID_PORT;
            port_ = platform::INVALID_PORT;
        }
    }
    ~PortUse() {
        if (port_ != platform::INVALID_PORT) {
            slot_ = platform::INVALID_PORT;
        }
    }
    PortUse(const PortUse &) = delete;
    PortUse &operator=(const PortUse &) = delete;

    platform::PortHandle handle() const { return port_; }

private:
    std::atomic<platform::PortHandle> &slot_;
    platform::PortHandle port_;
};

// The link open now: its handle (INVALID_PORT when none) and its open count.
inline LinkRef currentLink(const std::atomic<platform::PortHandle> &portHandle,
                           const LinkGuard &guard) {
    const platform::PortHandle handle = portHandle;
    return {handle, guard.generation};
}

} // namespace tarn
