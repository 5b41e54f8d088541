// The nine exports: each obtains the DeviceBridge and forwards. No exception crosses them:
// nothing the operations behind them throw leaves those operations. When the DeviceBridge itself
// cannot be created, each returns what it returns when nothing can be done: no devices, no link,
// no package.
#include "bridge/device_bridge.h"
#include "tarn_device.h"

using tarn::DeviceBridge;
using tarn::getDeviceBridge;

extern "C" {

// The result is a count, which leaves no room for an error code: a library that cannot start looks
// like no device attached, and devices is left unwritten.
TARN_DEVICE_API int32_t TARN_DEVICE_CALL nuboDevListDevices(DeviceInfo *devices) {
    DeviceBridge *bridge = getDeviceBridge();
    return bridge != nullptr ? bridge->listDevices(devices) : 0;
}

// Success is a slot number from 1 to 8, so a caller must not test for 0. Without a bridge there is
// no listing for id to match, hence the no-device code.
TARN_DEVICE_API uint32_t TARN_DEVICE_CALL nuboDevConnect(const DeviceId *id) {
    DeviceBridge *bridge = getDeviceBridge();
    return bridge != nullptr ? bridge->connect(id) : NUBO_DEV_ERR_NO_DEVICE;
}

// As a first call this still creates the bridge and starts the receiver thread, although no link
// can be open yet.
TARN_DEVICE_API uint32_t TARN_DEVICE_CALL nuboDevDisconnect(void) {
    DeviceBridge *bridge = getDeviceBridge();
    return bridge != nullptr ? bridge->disconnect() : NUBO_DEV_ERR_NOT_CONNECTED;
}

// Packing needs no open link, so without a bridge the failure is reported as a package that could
// not be written, not as a missing connection.
TARN_DEVICE_API uint32_t TARN_DEVICE_CALL nuboDevCreatePackage(const char *packagePath,
                                                               const char *sourceDir) {
    DeviceBridge *bridge = getDeviceBridge();
    return bridge != nullptr ? bridge->createPackage(packagePath, sourceDir)
                             : NUBO_DEV_ERR_CREATE_PACKAGE;
}

TARN_DEVICE_API uint32_t TARN_DEVICE_CALL nuboDevInstall(uint32_t /*reserved*/,
                                                         const char *packagePath,
                                                         const char *appName) {
    DeviceBridge *bridge = getDeviceBridge();
    return bridge != nullptr ? bridge->install(packagePath, appName) : NUBO_DEV_ERR_NOT_CONNECTED;
}

TARN_DEVICE_API uint32_t TARN_DEVICE_CALL nuboDevUninstall(uint32_t /*reserved*/,
                                                           const char *appName) {
    DeviceBridge *bridge = getDeviceBridge();
    return bridge != nullptr ? bridge->uninstall(appName) : NUBO_DEV_ERR_NOT_CONNECTED;
}

// launchOption1, launchOption2 and keepLink share the type uint8_t, so swapping two of them in the
// call below would still compile: keep their order.
TARN_DEVICE_API uint32_t TARN_DEVICE_CALL nuboDevLaunch(uint32_t /*reserved*/, const char *appName,
                                                        uint8_t launchOption1,
                                                        uint8_t launchOption2, uint8_t keepLink,
                                                        const char *arguments) {
    DeviceBridge *bridge = getDeviceBridge();
    return bridge != nullptr
               ? bridge->launch(appName, launchOption1, launchOption2, keepLink, arguments)
               : NUBO_DEV_ERR_NOT_CONNECTED;
}

TARN_DEVICE_API uint32_t TARN_DEVICE_CALL nuboDevKill(uint32_t /*reserved*/) {
    DeviceBridge *bridge = getDeviceBridge();
    return bridge != nullptr ? bridge->kill() : NUBO_DEV_ERR_NOT_CONNECTED;
}

// Without a bridge there is nowhere to keep the pointer, so even a NULL that removes the callback
// gets the error.
TARN_DEVICE_API uint32_t TARN_DEVICE_CALL nuboDevSetConsoleWrite(ConsoleWriteCallback callback) {
    DeviceBridge *bridge = getDeviceBridge();
    return bridge != nullptr ? bridge->setConsoleWrite(callback) : NUBO_DEV_ERR_NOT_CONNECTED;
}

} // extern "C"
