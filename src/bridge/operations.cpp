// The operations behind the exports, each handed to the subsystem that owns it.
#include "bridge/device_bridge.h"

#include "package/package_writer.h"

namespace tarn {

std::int32_t DeviceBridge::listDevices(DeviceInfo *devices) {
    return discovery::listDevices(*this, devices);
}

// slots goes along because id is looked up among the records of the latest listing: call
// listDevices first, or no slot can match.
std::uint32_t DeviceBridge::connect(const DeviceId *id) {
    return link::connect(*this, slots, id);
}

std::uint32_t DeviceBridge::disconnect() {
    return link::disconnect(*this);
}

// Opens no link itself: connect must have succeeded before, or the result is
// NUBO_DEV_ERR_NOT_CONNECTED. The same holds for uninstall, launch and kill.
std::uint32_t DeviceBridge::install(const char *packagePath, const char *appName) {
    return link::install(*this, packagePath, appName);
}

std::uint32_t DeviceBridge::uninstall(const char *appName) {
    return link::uninstall(*this, appName);
}

// After a result of 0 with keepLink 0 the link is closed, so the next request needs a new connect
// first.
std::uint32_t DeviceBridge::launch(const char *appName, std::uint8_t launchOption1,
                                   std::uint8_t launchOption2, std::uint8_t keepLink,
                                   const char *arguments) {
    return link::launch(*this, appName, launchOption1, launchOption2, keepLink, arguments);
}

std::uint32_t DeviceBridge::kill() {
    return link::kill(*this);
}

std::uint32_t DeviceBridge::setConsoleWrite(ConsoleWriteCallback callback) {
    return link::setConsoleWrite(*this, callback);
}

std::uint32_t DeviceBridge::createPackage(const char *packagePath, const char *sourceDir) {
    return buildPackage(packagePath, sourceDir);
}

} // namespace tarn
