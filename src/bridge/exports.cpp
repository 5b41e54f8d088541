// The nine exports: each obtains the DeviceBridge and forwards. No exception crosses them; the
// operations behind them do not throw.
#include "bridge/device_bridge.h"
#include "tarn_device.h"

using tarn::getDeviceBridge;

extern "C" {

TARN_DEVICE_API int32_t TARN_DEVICE_CALL nuboDevListDevices(DeviceInfo *devices) {
    return getDeviceBridge().listDevices(devices);
}

TARN_DEVICE_API uint32_t TARN_DEVICE_CALL nuboDevConnect(const DeviceId *id) {
    return getDeviceBridge().connect(id);
}

TARN_DEVICE_API uint32_t TARN_DEVICE_CALL nuboDevDisconnect(void) {
    return getDeviceBridge().disconnect();
}

TARN_DEVICE_API uint32_t TARN_DEVICE_CALL nuboDevCreatePackage(const char *packagePath,
                                                               const char *sourceDir) {
    return getDeviceBridge().createPackage(packagePath, sourceDir);
}

TARN_DEVICE_API uint32_t TARN_DEVICE_CALL nuboDevInstall(uint32_t /*reserved*/,
                                                         const char *packagePath,
                                                         const char *appName) {
    return getDeviceBridge().install(packagePath, appName);
}

TARN_DEVICE_API uint32_t TARN_DEVICE_CALL nuboDevUninstall(uint32_t /*reserved*/,
                                                           const char *appName) {
    return getDeviceBridge().uninstall(appName);
}

TARN_DEVICE_API uint32_t TARN_DEVICE_CALL nuboDevLaunch(uint32_t /*reserved*/, const char *appName,
                                                        uint8_t launchOption1,
                                                        uint8_t launchOption2, uint8_t keepLink,
                                                        const char *arguments) {
    return getDeviceBridge().launch(appName, launchOption1, launchOption2, keepLink, arguments);
}

TARN_DEVICE_API uint32_t TARN_DEVICE_CALL nuboDevKill(uint32_t /*reserved*/) {
    return getDeviceBridge().kill();
}

TARN_DEVICE_API uint32_t TARN_DEVICE_CALL nuboDevSetConsoleWrite(ConsoleWriteCallback callback) {
    return getDeviceBridge().setConsoleWrite(callback);
}

} // extern "C"
