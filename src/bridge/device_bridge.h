// The library's single context: the device table, the link and the package being written, each
// owned by its subsystem, with the nine operations the exports forward to. Created once by
// getDeviceBridge and never destroyed.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>

#include "discovery/discovery_state.h"
#include "link/link_state.h"
#include "package/records.h"
#include "tarn_device.h"

namespace tarn {

// Plain, non-virtual bases: a member of a subsystem's state reads as a member of the bridge.
class DeviceBridge : public DiscoveryState, public LinkState {
public:
    DeviceBridge() = default;
    DeviceBridge(const DeviceBridge &) = delete;
    DeviceBridge &operator=(const DeviceBridge &) = delete;

    std::list<CentralDirEntry> pendingEntries;
    EndOfCentralDir endRecord{};
    // Guards pendingEntries and endRecord while a pack hands over its records, so that packs
    // on two threads at once each write a whole package of their own.
    std::mutex packageLock;

    // --- the nine operations (operations.cpp, createPackage in package/) ---------------------
    std::int32_t listDevices(DeviceInfo *devices);
    std::uint32_t connect(const DeviceId *id);
    std::uint32_t disconnect();
    std::uint32_t install(const char *packagePath, const char *appName);
    std::uint32_t uninstall(const char *appName);
    std::uint32_t launch(const char *appName, std::uint8_t launchOption1,
                         std::uint8_t launchOption2, std::uint8_t keepLink, const char *arguments);
    std::uint32_t kill();
    std::uint32_t setConsoleWrite(ConsoleWriteCallback callback);

    // --- package builder -----------------------------------------------------------------------
    // The package is written beside packagePath and moved there only when whole. Any failure on
    // the way (a short write, an unreadable source, a name over 1023 bytes, more than 65535
    // entries, a position or size of 2 GiB) removes that temporary file and returns
    // NUBO_DEV_ERR_CREATE_PACKAGE; whatever was at packagePath stays as it was. Each call keeps
    // its state in its own PackageOutput and hands its records to pendingEntries at its end.
    // With `emptyStaysOff` (the CLI's choice) an empty package is not moved to packagePath
    // either, so NUBO_DEV_ERR_EMPTY_PACKAGE too leaves the path as it was.
    std::uint32_t createPackage(const char *packagePath, const char *sourceDir,
                                bool emptyStaysOff = false);
    // The walk: adds the folder's entry and everything below it, in order, to out.pipeline.
    void packDirectory(struct PackageOutput &out, const char *sourcePath, const char *archiveName);
    void writeDirectoryEntry(PackageOutput &out, const char *archiveName);
    void writeFileEntry(PackageOutput &out, const char *diskPath, const char *entryName);
};

// Returns the one DeviceBridge, creating it and starting its receiver thread on the first call,
// which returns once that thread runs; first calls from several threads at once create one.
// nullptr while it cannot be created (memory ran out, or no thread could be started), and a
// later call tries again.
DeviceBridge *getDeviceBridge();

} // namespace tarn
