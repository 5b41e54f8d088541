// The library's single context: the device table, the link, the request bookkeeping, the package
// being written and the console callback. Created once by getDeviceBridge and never destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <list>
#include <mutex>
#include <thread>

#include "discovery/device_slot.h"
#include "link/port_use.h"
#include "package/records.h"
#include "platform/port_handle.h"
#include "tarn_device.h"

namespace tarn::platform {
struct Transfer;
struct Wakeup;
} // namespace tarn::platform

namespace tarn {

// The last response the receiver stored: its result and its type, written and read as one atomic
// value, so a wait that sees its type always reads the result that came with it, even when the
// next response is stored a moment later. Aligned to its size, so every compiler stores it with
// one instruction rather than a library call.
struct alignas(8) StoredResponse {
    std::uint32_t result;
    std::uint32_t type;
    bool operator==(const StoredResponse &) const = default;
};
// The receiver and the waits meet without locks.
static_assert(std::atomic<StoredResponse>::is_always_lock_free);

class DeviceBridge {
public:
    DeviceBridge();
    ~DeviceBridge();
    DeviceBridge(const DeviceBridge &) = delete;
    DeviceBridge &operator=(const DeviceBridge &) = delete;

    // The five atomics are what the receiver thread shares with the host's thread: each is read
    // and written whole without a lock, in the default, sequentially consistent order, so a
    // request's steps are seen by the receiver in the order they were made. The rest belong to
    // the host's thread.
    DeviceSlot slots[SLOT_COUNT];
    std::atomic<platform::PortHandle> portHandle{platform::INVALID_PORT};
    std::uint32_t sequenceCounter = 0;
    std::atomic<StoredResponse> storedResponse{StoredResponse{0, 0}};
    std::atomic<bool> waiting{false};
    // The type the request on its way waits for, from before its payload goes out until its wait
    // ends; 0 when none. While the stored response is of that type and not yet taken, the
    // receiver reads no further frame, so a response that follows at once cannot replace the
    // answer before the wait has seen it.
    std::atomic<std::uint32_t> awaitedType{0};
    std::list<CentralDirEntry> pendingEntries;
    EndOfCentralDir endRecord{};
    std::atomic<ConsoleWriteCallback> consoleWrite{nullptr};
    // Guards pendingEntries and endRecord while a pack hands over its records, so that packs
    // on two threads at once each write a whole package of their own.
    std::mutex packageLock;

    // --- library interface ---------------------------------------------------------------------
    // Outside the callback, returns once a callback that was running has returned, so the host
    // may free what the old one uses; inside it, at once.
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

    // Blocking transfers, each returning a success flag after printing its diagnostic on
    // failure. writePort: host's thread, on `link` only (a write after that link closed, or was
    // replaced, fails at once); a failure that says the port is gone drops the link, as the
    // watchdog does. readPort: receiver thread, on the port it has published; `failure` gets the
    // code of a failure.
    bool writePort(LinkRef link, const void *buffer, std::uint32_t length);
    bool readPort(platform::PortHandle port, void *buffer, std::uint32_t length,
                  std::uint32_t &failure);
    // Has the receiver mark where, in what `link` delivers, the answers to a request whose header
    // has just gone out may begin: a response that reached the port earlier is not stored for it.
    // Returns once marked (true), or false at once when `link` closes or is replaced first.
    // Host's thread.
    bool markAnswerStart(LinkRef link);
    // Spins until the response of `type` is stored or `link` is lost (closed, or replaced by
    // another open); host's thread.
    std::uint32_t waitForResponse(std::uint32_t type, LinkRef link);
    std::uint32_t awaitResponse(std::uint32_t type, LinkRef link) const;
    // Takes the handle out of portHandle and, if one was open, closes it once no thread uses it;
    // false when no link was open. Either thread; never while the calling thread holds a PortUse.
    bool closeLink();

    // The hazard slots and link generation that make closing safe against the other thread.
    LinkGuard linkGuard;
    // The calling thread's hazard slot: the receiver's inside the console callback, the host's
    // everywhere else.
    std::atomic<platform::PortHandle> &callerHazard();
    // Ends the receiver's pause early: a connect, a close, an answer taken, a mark asked for.
    // nullptr when none could be made; the receiver then pauses its full time.
    platform::Wakeup *receiverWakeup = nullptr;
    // markAnswerStart: the number of the last mark asked for (host's thread), and of the last one
    // the receiver made.
    std::atomic<std::uint32_t> marksAsked{0};
    std::atomic<std::uint32_t> marksMade{0};
    // Console callbacks begun and returned, so that replacing the callback can wait for one that
    // is running.
    std::atomic<std::uint32_t> callbacksBegun{0};
    std::atomic<std::uint32_t> callbacksEnded{0};
    // The record of the receiver's reads, made by the first and used for one after another: a read
    // is the receiver's most frequent call, and making and closing a record each time costs more
    // than the read itself on some systems (Wine). Receiver thread only.
    platform::Transfer *readRecord = nullptr;
    // The thread running the host's console callback, while it runs; no thread otherwise.
    std::atomic<std::thread::id> callbackThread{};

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
