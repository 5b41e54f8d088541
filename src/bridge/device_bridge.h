// The library's single context: the device table and the link, each owned by its subsystem, with
// the nine operations the exports forward to (a pack keeps its state to itself). Created once by
// getDeviceBridge and never destroyed.
#pragma once

#include <cstdint>

#include "discovery/discovery_state.h"
#include "link/link_state.h"
#include "tarn_device.h"

namespace tarn {

// Plain, non-virtual bases: a member of a subsystem's state reads as a member of the bridge.
class DeviceBridge : public DiscoveryState, public LinkState {
public:
    DeviceBridge() = default;
    DeviceBridge(const DeviceBridge &) = delete;
    DeviceBridge &operator=(const DeviceBridge &) = delete;

    // --- the nine operations (operations.cpp) --------------------------------------------------
    std::int32_t listDevices(DeviceInfo *devices);
    std::uint32_t connect(const DeviceId *id);
    std::uint32_t disconnect();
    std::uint32_t install(const char *packagePath, const char *appName);
    std::uint32_t uninstall(const char *appName);
    std::uint32_t launch(const char *appName, std::uint8_t launchOption1,
                         std::uint8_t launchOption2, std::uint8_t keepLink, const char *arguments);
    std::uint32_t kill();
    std::uint32_t setConsoleWrite(ConsoleWriteCallback callback);

    // Writes the package beside packagePath and moves it there only when whole (buildPackage).
    std::uint32_t createPackage(const char *packagePath, const char *sourceDir);
};

// Returns the one DeviceBridge, creating it and starting its receiver thread on the first call,
// which returns once that thread runs; first calls from several threads at once create one.
// nullptr while it cannot be created (memory ran out, or no thread could be started), and a
// later call tries again.
DeviceBridge *getDeviceBridge();

} // namespace tarn
