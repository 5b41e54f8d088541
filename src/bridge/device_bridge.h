// The library's single context: the device table, the link, the request bookkeeping, the package
// being written and the console callback. Created once by getDeviceBridge and never destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <list>

#include "discovery/device_slot.h"
#include "link/port_use.h"
#include "package/records.h"
#include "platform/port_handle.h"
#include "tarn_device.h"

namespace tarn {

class DeviceBridge {
public:
    DeviceBridge();

    // Members in their declared order. The five atomics are shared with the receiver thread and
    // use the default, sequentially consistent ordering; the rest belong to the host's thread.
    DeviceSlot slots[SLOT_COUNT];
    std::atomic<platform::PortHandle> portHandle{platform::INVALID_PORT};
    std::uint32_t sequenceCounter = 0;
    std::atomic<std::uint32_t> storedResult{0};
    std::atomic<std::uint32_t> storedType{0};
    std::atomic<bool> waiting{false};
    std::list<CentralDirEntry> pendingEntries;
    EndOfCentralDir endRecord{};
    std::atomic<ConsoleWriteCallback> consoleWrite{nullptr};
    std::uint32_t crcTable[256]{};

    // --- library interface ---------------------------------------------------------------------
    std::uint32_t setConsoleWrite(ConsoleWriteCallback callback);

    // --- device discovery ----------------------------------------------------------------------
    std::int32_t listDevices(DeviceInfo *devices);

    // --- device link ---------------------------------------------------------------------------
    std::uint32_t connect(const DeviceId *id);
    std::uint32_t disconnect();
    std::uint32_t install(const char *packagePath, const char *appName);
    std::uint32_t uninstall(const char *appName);
    std::uint32_t launch(const char *appName, std::uint8_t launchOption1,
                         std::uint8_t launchOption2, std::uint8_t keepLink, const char *arguments);
    std::uint32_t kill();

    // Blocking transfers on the open link, each returning a success flag after printing its
    // diagnostic on failure. writePort: host's thread; readPort: receiver thread.
    bool writePort(const void *buffer, std::uint32_t length);
    bool readPort(void *buffer, std::uint32_t length);
    // Spins until the response of `type` is stored or the link is lost; host's thread.
    std::uint32_t waitForResponse(std::uint32_t type);
    // Takes the handle out of portHandle and, if one was open, closes it once no thread uses it;
    // false when no link was open. Either thread; never while the calling thread holds a PortUse.
    bool closeLink();

    // The hazard slots and link generation that make closing safe against the other thread.
    LinkGuard linkGuard;

    // --- package builder -----------------------------------------------------------------------
    // Any failure on the way (a short write, an unreadable source, a name over 1023 bytes, more
    // than 65535 entries, a position or size of 2 GiB) sets out.failed; the package is then
    // abandoned, and createPackage removes it and returns NUBO_DEV_ERR_CREATE_PACKAGE.
    std::uint32_t createPackage(const char *packagePath, const char *sourceDir);
    std::int32_t packDirectory(struct PackageOutput &out, const char *sourcePath,
                               const char *archiveName);
    void writeDirectoryEntry(PackageOutput &out, const char *archiveName);
    void writeFileEntry(PackageOutput &out, const char *diskPath, const char *entryName);
    void recordCentralEntry(PackageOutput &out, const LocalHeader &header, const char *entryName,
                            std::uint32_t localHeaderOffset);
    void writeCentralDirectory(PackageOutput &out);
    void writeEndRecord(PackageOutput &out);
};

// Returns the one DeviceBridge, creating it and starting its receiver thread on the first call,
// which returns once that thread runs. First calls from several threads at once create one.
DeviceBridge &getDeviceBridge();

} // namespace tarn
