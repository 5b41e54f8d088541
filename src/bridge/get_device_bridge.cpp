#include <atomic>
#include <new>

#include "bridge/device_bridge.h"
#include "link/receiver.h"
#include "platform/clock.h"

namespace tarn {

namespace {
// Constant-initialised atomics, not objects with constructors: loading the library constructs
// nothing. `instance` is set once, when the bridge and its running receiver are complete.
std::atomic<DeviceBridge *> instance{nullptr};
// Taken by the one first call that creates the bridge, so two threads making the first call at
// the same moment never create two bridges and two receivers; given back when creating failed.
std::atomic<bool> creating{false};

DeviceBridge *createDeviceBridge() {
    auto *bridge = new (std::nothrow) DeviceBridge();
    // Returns once the receiver runs, so a host that exits right after its first call never
    // exits while the thread is still starting. Without its receiver, or the wakeup that starts
    // it reading when a link opens, no request could ever complete: no bridge rather than one
    // that hangs.
    if (bridge != nullptr && (bridge->receiverWakeup == nullptr || !startReceiver(*bridge))) {
        delete bridge;
        bridge = nullptr;
    }
    instance = bridge;
    return bridge;
}
} // namespace

DeviceBridge *getDeviceBridge() {
    if (DeviceBridge *bridge = instance) {
        return bridge;
    }
    if (!creating.exchange(true)) {
        DeviceBridge *bridge = createDeviceBridge();
        if (bridge == nullptr) {
            creating = false; // a later call tries again
        }
        return bridge;
    }
    // Another thread's first call is creating it; that takes as long as a thread start.
    DeviceBridge *bridge = nullptr;
    while ((bridge = instance) == nullptr && creating) {
        platform::sleepMs(1);
    }
    return bridge;
}

} // namespace tarn
