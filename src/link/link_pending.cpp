// Until the serial link lands, every link operation reports that no link is open.
#include "bridge/device_bridge.h"

namespace tarn {

std::uint32_t DeviceBridge::connect(const DeviceId * /*id*/) { return NUBO_DEV_ERR_NO_DEVICE; }
std::uint32_t DeviceBridge::disconnect() { return NUBO_DEV_ERR_NOT_CONNECTED; }
std::uint32_t DeviceBridge::install(const char * /*packagePath*/, const char * /*appName*/) {
    return NUBO_DEV_ERR_NOT_CONNECTED;
}
std::uint32_t DeviceBridge::uninstall(const char * /*appName*/) { return NUBO_DEV_ERR_NOT_CONNECTED; }
std::uint32_t DeviceBridge::launch(const char * /*appName*/, std::uint8_t /*launchOption1*/,
                                   std::uint8_t /*launchOption2*/, std::uint8_t /*keepLink*/,
                                   const char * /*arguments*/) {
    return NUBO_DEV_ERR_NOT_CONNECTED;
}
std::uint32_t DeviceBridge::kill() { return NUBO_DEV_ERR_NOT_CONNECTED; }

} // namespace tarn
