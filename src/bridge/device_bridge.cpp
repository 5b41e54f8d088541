#include "bridge/device_bridge.h"

#include <chrono>
#include <thread>

#include "link/receiver.h"
#include "package/package_writer.h"
#include "platform/serial.h"

namespace tarn {

DeviceBridge::DeviceBridge() : receiverWakeup(platform::createWakeup()) {
    for (DeviceSlot &slot : slots) {
        slot = DeviceSlot{};
        slot.status = DEVICE_STATUS_EMPTY;
    }
}

DeviceBridge::~DeviceBridge() {
    if (readRecord != nullptr) {
        platform::destroyTransfer(readRecord);
    }
    platform::destroyWakeup(receiverWakeup);
}

std::uint32_t DeviceBridge::setConsoleWrite(ConsoleWriteCallback callback) {
    consoleWrite = callback;
    if (inConsoleCallback(*this)) {
        return NUBO_DEV_OK; // the running callback is the caller's own
    }
    // A callback begun before the store may still use the old pointer's context: wait until
    // every callback begun so far has returned. Begun is counted before the pointer is read.
    const std::uint32_t begun = callbacksBegun;
    while (static_cast<std::int32_t>(callbacksEnded - begun) < 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return NUBO_DEV_OK;
}

std::uint32_t DeviceBridge::createPackage(const char *packagePath, const char *sourceDir) {
    return buildPackage(packagePath, sourceDir);
}

} // namespace tarn
