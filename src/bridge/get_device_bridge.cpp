#include "bridge/device_bridge.h"
#include "link/receiver.h"
#include "platform/thread.h"

namespace tarn {

namespace {
// Plain pointer, not a global object: loading the library constructs nothing. The host calls
// the exports from one thread at a time, so the first call is not raced.
DeviceBridge *instance = nullptr;
} // namespace

DeviceBridge &getDeviceBridge() {
    if (instance != nullptr) {
        return *instance;
    }
    auto *bridge = new DeviceBridge();
    platform::startThread(&receiverThread, bridge);
    instance = bridge;
    return *bridge;
}

} // namespace tarn
