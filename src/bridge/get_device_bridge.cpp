#include <new>

#include "bridge/device_bridge.h"
#include "link/receiver.h"
#include "platform/thread.h"

namespace tarn {

namespace {
// Plain pointer, not a global object: loading the library constructs nothing. The host calls
// the exports from one thread at a time, so the first call is not raced.
DeviceBridge *instance = nullptr;
} // namespace

DeviceBridge *getDeviceBridge() {
    if (instance != nullptr) {
        return instance;
    }
    auto *bridge = new (std::nothrow) DeviceBridge();
    if (bridge == nullptr) {
        return nullptr;
    }
    // Without its receiver no request could ever complete: no bridge rather than one that hangs.
    if (!platform::startThread(&receiverThread, bridge)) {
        delete bridge;
        return nullptr;
    }
    instance = bridge;
    return bridge;
}

} // namespace tarn
