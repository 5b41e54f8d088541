// The four device requests: header, payload and (install) the package stream, then the wait.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bridge/device_bridge.h"
#include "bridge/progress.h"
#include "link/messages.h"
#include "platform/file_length.h"

namespace tarn {

namespace {

// Builds one message in a buffer of exactly its size, field by field.
class Message {
public:
    explicit Message(std::size_t size) : bytes(size) {}

    Message &u32(std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) {
            bytes[at++] = static_cast<std::uint8_t>(value >> shift);
        }
        return *this;
    }
    Message &u8(std::uint8_t value) {
        bytes[at++] = value;
        return *this;
    }
    // A string: its size with the terminator, its bytes, the terminator.
    Message &string(const char *text, std::uint32_t length) {
        u32(length + 1);
        std::memcpy(&bytes[at], text, length);
        at += length;
        return u8(0);
    }
    // A one-byte option: size 1, the byte.
    Message &option(std::uint8_t value) { return u32(1).u8(value); }

    const std::uint8_t *data() const { return bytes.data(); }
    std::uint32_t size() const { return static_cast<std::uint32_t>(bytes.size()); }

private:
    std::vector<std::uint8_t> bytes;
    std::size_t at = 0;
};

std::uint32_t lengthOf(const char *text) {
    return static_cast<std::uint32_t>(std::strlen(text));
}

// Sizes of 2^31 and above do not fit the device's signed count.
constexpr std::int64_t MAX_PACKAGE_SIZE = 0x7FFFFFFF;

// 1 first; after 0xFFFFFFFF comes 1 again, so 0 is never sent.
std::uint32_t nextSequenceNumber(DeviceBridge &bridge) {
    if (bridge.sequenceCounter == 0xFFFFFFFFu) {
        bridge.sequenceCounter = 0;
    }
    return ++bridge.sequenceCounter;
}

// The steps every request shares once it goes out: its header, the cleared response (so an
// earlier one cannot complete this request's wait), its payload. Write failures print their own
// diagnostic and do not stop the request: the wait decides its outcome.
void sendRequest(DeviceBridge &bridge, std::uint32_t type, const Message &payload) {
    {
        const Message header = Message(FRAME_HEADER_SIZE).u32(nextSequenceNumber(bridge)).u32(type);
        bridge.writePort(header.data(), header.size());
    }
    bridge.storedResult = 0;
    bridge.storedType = 0;
    bridge.writePort(payload.data(), payload.size());
}

// The package's bytes after the install payload, through one piece-sized buffer.
void streamPackage(DeviceBridge &bridge, std::FILE *package, std::uint32_t size) {
    std::vector<std::uint8_t> piece(PACKAGE_PIECE_SIZE);
    std::uint32_t sent = 0;
    ProgressObserver *observer = progressObserver();
    while (sent < size && (observer == nullptr || observer->keepSending())) {
        const std::uint32_t length = std::min(PACKAGE_PIECE_SIZE, size - sent);
        const std::size_t got = std::fread(piece.data(), 1, length, package);
        // A file that delivers less than it measured is padded with zeros, never with the
        // previous piece, so the device still gets exactly `size` bytes.
        std::memset(piece.data() + got, 0, length - got);
        bridge.writePort(piece.data(), length);
        sent += length;
        if (observer != nullptr) {
            observer->sentBytes(sent, size);
        }
    }
}

} // namespace

std::uint32_t DeviceBridge::install(const char *packagePath, const char *appName) {
    if (portHandle == platform::INVALID_PORT) {
        return NUBO_DEV_ERR_NOT_CONNECTED;
    }
    std::FILE *package = std::fopen(packagePath, "rb");
    if (package == nullptr) {
        return NUBO_DEV_ERR_OPEN_PACKAGE;
    }
    // Measured before anything goes out, so a package too large to describe is refused whole.
    const std::int64_t measured = platform::fileLength(package);
    if (measured < 0 || measured > MAX_PACKAGE_SIZE) {
        std::fclose(package);
        return NUBO_DEV_ERR_OPEN_PACKAGE;
    }
    const auto size = static_cast<std::uint32_t>(measured);
    const std::uint32_t nameLength = lengthOf(appName);
    sendRequest(*this, MSG_INSTALL,
                Message(nameLength + 13).u32(nameLength + 9).string(appName, nameLength).u32(size));
    streamPackage(*this, package, size);
    std::fclose(package);
    return waitForResponse(MSG_INSTALL);
}

std::uint32_t DeviceBridge::uninstall(const char *appName) {
    if (portHandle == platform::INVALID_PORT) {
        return NUBO_DEV_ERR_NOT_CONNECTED;
    }
    const std::uint32_t nameLength = lengthOf(appName);
    sendRequest(*this, MSG_UNINSTALL,
                Message(nameLength + 9).u32(nameLength + 5).string(appName, nameLength));
    return waitForResponse(MSG_UNINSTALL);
}

std::uint32_t DeviceBridge::launch(const char *appName, std::uint8_t launchOption1,
                                   std::uint8_t launchOption2, std::uint8_t keepLink,
                                   const char *arguments) {
    if (portHandle == platform::INVALID_PORT) {
        return NUBO_DEV_ERR_NOT_CONNECTED;
    }
    const std::uint32_t nameLength = lengthOf(appName);
    const std::uint32_t argumentsLength = lengthOf(arguments);
    sendRequest(*this, MSG_LAUNCH,
                Message(nameLength + argumentsLength + 29)
                    .u32(nameLength + argumentsLength + 25)
                    .string(appName, nameLength)
                    .option(launchOption1)
                    .option(launchOption2)
                    .option(keepLink)
                    .string(arguments, argumentsLength));
    const std::uint32_t result = waitForResponse(MSG_LAUNCH);
    // A launch the device accepted without keepLink ends the link.
    if (result == 0 && keepLink == 0) {
        closeLink();
    }
    return result;
}

std::uint32_t DeviceBridge::kill() {
    if (portHandle == platform::INVALID_PORT) {
        return NUBO_DEV_ERR_NOT_CONNECTED;
    }
    sendRequest(*this, MSG_KILL, Message(4).u32(0));
    return waitForResponse(MSG_KILL);
}

} // namespace tarn
