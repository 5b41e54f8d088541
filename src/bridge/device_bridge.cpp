#include "bridge/device_bridge.h"

#include "platform/serial.h"

namespace tarn {

DeviceBridge::DeviceBridge() {
    for (DeviceSlot &slot : slots) {
        slot = DeviceSlot{};
        slot.status = DEVICE_STATUS_EMPTY;
    }
}

DeviceBridge::~DeviceBridge() {
    if (readRecord != nullptr) {
        platform::destroyTransfer(readRecord);
    }
}

std::uint32_t DeviceBridge::setConsoleWrite(ConsoleWriteCallback callback) {
    consoleWrite = callback;
    return NUBO_DEV_OK;
}

} // namespace tarn
