// The four device requests and the steps they share: header and mark, payload and (install) the
// package stream, then the wait.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <thread>

#include "common/little_endian.h"
#include "common/progress.h"
#include "link/link_state.h"
#include "link/messages.h"
#include "link/receiver.h"
#include "platform/clock.h"
#include "platform/file_length.h"
#include "platform/serial.h"

namespace tarn::link {

namespace {

// Builds one message in a buffer of exactly its size, field by field. The buffer is null when it
// could not be allocated; nothing may then be written into it.
class Message {
public:
    explicit Message(std::size_t size)
        : bytes_(new (std::nothrow) std::uint8_t[size]), bufferSize_(size) {}

    Message &u32(std::uint32_t value) {
        storeU32(&bytes_[at_], value);
        at_ += 4;
        return *this;
    }
    Message &u8(std::uint8_t value) {
        bytes_[at_++] = value;
        return *this;
    }
    // A string: its size with the terminator, its bytes, the terminator.
    Message &string(const char *text, std::uint32_t length) {
        u32(length + 1);
        std::memcpy(&bytes_[at_], text, length);
        at_ += length;
        return u8(0);
    }
    // A one-byte option: size 1, the byte.
    Message &option(std::uint8_t value) { return u32(1).u8(value); }

    // The bytes the fields above take, for a body's length.
    static constexpr std::uint64_t stringSize(std::uint64_t length) { return 4 + length + 1; }
    static constexpr std::uint64_t OPTION_SIZE = 5;
    static constexpr std::uint64_t U32_SIZE = 4;

    const std::uint8_t *data() const { return bytes_.get(); }
    std::uint32_t size() const { return static_cast<std::uint32_t>(bufferSize_); }

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t bufferSize_;
    std::size_t at_ = 0;
};

// Builds a message of `size` bytes with `build` and writes it; false when the write failed. A
// buffer that cannot be allocated fails as a write rejected at once does (writePort reports it).
template <typename Build>
bool writeMessage(LinkState &link, LinkRef ref, const WriteRecord &record, std::size_t size,
                  Build build) {
    Message message(size);
    if (message.data() != nullptr) {
        build(message);
    }
    return writePort(link, ref, record, message.data(), message.size());
}

// Every size field and the write's length are 32-bit: a payload beyond that would wrap them.
constexpr std::uint64_t MAX_PAYLOAD_SIZE = 0xFFFFFFFFu;

// A request's payload: the length of its body, then the body.
constexpr std::uint64_t payloadSize(std::uint64_t bodyLength) {
    return Message::U32_SIZE + bodyLength;
}

// Why a request whose body has `bodyLength` bytes cannot go out before anything is sent, or
// NUBO_DEV_OK.
std::uint32_t refusal(const LinkState &link, std::uint64_t bodyLength) {
    if (link.portHandle == platform::INVALID_PORT) {
        return NUBO_DEV_ERR_NOT_CONNECTED;
    }
    // The callback runs on the one thread that reads the answer: waiting there would never end.
    if (inConsoleCallback(link)) {
        return NUBO_DEV_ERR_IN_CALLBACK;
    }
    return payloadSize(bodyLength) > MAX_PAYLOAD_SIZE ? NUBO_DEV_ERR_TOO_LARGE : NUBO_DEV_OK;
}

// Sizes of 2^31 and above do not fit the device's signed count.
constexpr std::int64_t MAX_PACKAGE_SIZE = 0x7FFFFFFF;

// 1 first; after 0xFFFFFFFF comes 1 again, so 0 is never sent.
std::uint32_t nextSequenceNumber(LinkState &link) {
    if (link.sequenceCounter == 0xFFFFFFFFu) {
        link.sequenceCounter = 0;
    }
    return ++link.sequenceCounter;
}

// A request on the one link open when it began: its first steps, then its payload: the body's
// length, and the body of `bodyLength` bytes made by `build`. A failed write prints its own
// diagnostic and ends the sending: after it the device can no longer get the message whole, and on
// a link that is gone every further write would fail the same way. The wait then decides the
// request's outcome, and a link closed on the way ends it at once.
template <typename Build>
Sent sendRequest(LinkState &link, LinkRef ref, const WriteRecord &record, std::uint32_t type,
                 std::uint64_t bodyLength, Build build) {
    const Sent begun = beginRequest(link, ref, record, type);
    if (begun != Sent::Whole) {
        return begun;
    }
    const auto payload = [&](Message &message) {
        build(message.u32(static_cast<std::uint32_t>(bodyLength)));
    };
    return writeMessage(link, ref, record, static_cast<std::size_t>(payloadSize(bodyLength)),
                        payload)
               ? Sent::Whole
               : Sent::Cut;
}

// The package's bytes after the install payload, through one piece-sized buffer, up to the first
// piece that fails to go out.
void streamPackage(LinkState &link, LinkRef ref, const WriteRecord &record, std::FILE *package,
                   std::uint32_t size) {
    const std::unique_ptr<std::uint8_t[]> piece(new (std::nothrow)
                                                    std::uint8_t[PACKAGE_PIECE_SIZE]);
    if (piece == nullptr) {
        // Reported once as a failed write; the wait then decides, as after any failed write.
        writePort(link, ref, record, nullptr, std::min(PACKAGE_PIECE_SIZE, size));
        return;
    }
    std::uint32_t sent = 0;
    ProgressObserver *observer = progressObserver();
    while (sent < size && (observer == nullptr || observer->keepSending())) {
        const std::uint32_t length = std::min(PACKAGE_PIECE_SIZE, size - sent);
        const std::size_t got = std::fread(piece.get(), 1, length, package);
        // A file that delivers less than it measured is padded with zeros, never with the
        // previous piece, so the device still gets exactly `size` bytes.
        std::memset(piece.get() + got, 0, length - got);
        if (!writePort(link, ref, record, piece.get(), length)) {
            return;
        }
        sent += length;
        if (observer != nullptr) {
            observer->sentBytes(sent, size);
        }
    }
}

} // namespace

Sent beginRequest(LinkState &link, LinkRef ref, const WriteRecord &record, std::uint32_t type) {
    // The mark and the clear come before the header: a device may answer as soon as it has the
    // header (a kill's payload tells it nothing), and the header and the payload then follow each
    // other with nothing waiting between them, so a callback that closes the link meanwhile can
    // no longer leave the device a header without its payload.
    if (!markAnswerStart(link, ref)) {
        return Sent::LinkClosed;
    }
    link.storedResponse = StoredResponse{0, 0};
    link.awaitedType = type;
    const std::uint32_t sequence = nextSequenceNumber(link);
    return writeMessage(link, ref, record, FRAME_HEADER_SIZE,
                        [&](Message &header) { header.u32(sequence).u32(type); })
               ? Sent::Whole
               : Sent::Cut;
}

bool markAnswerStart(LinkState &link, LinkRef ref) {
    const std::uint32_t mark = ++link.marksAsked;
    for (;;) {
        if (link.marksMade == mark) {
            return true;
        }
        // No receiver marks what no link delivers: a request begun after its link went ends here.
        if (ref.handle == platform::INVALID_PORT || link.portHandle != ref.handle ||
            link.linkGuard.generation != ref.generation) {
            return false;
        }
        platform::raiseWakeup(link.receiverWakeup);
        std::this_thread::yield();
    }
}

// The response first, then the flag and the link, matching the order in which they are written.
// A link closed under the request (a disconnect in the callback, say), or replaced by a new one,
// ends the wait too: its answer can no longer come.
bool responseReady(const LinkState &link, std::uint32_t type, LinkRef ref) {
    return link.storedResponse.load().type == type || !link.waiting ||
           link.portHandle != ref.handle || link.linkGuard.generation != ref.generation;
}

std::uint32_t waitForResponse(LinkState &link, std::uint32_t type, LinkRef ref) {
    link.waiting = true;
    const std::uint32_t limit = link.answerLimitMs;
    const std::uint32_t start = limit != 0 ? platform::tickCount() : 0;
    link.answerLimitReached = false;
    // Spins without pausing: the response is seen the moment the receiver stores it.
    while (!responseReady(link, type, ref)) {
        if (limit != 0 && platform::tickCount() - start >= limit) {
            link.answerLimitReached = true;
            break;
        }
    }
    // Once stored, the answer stays until it is taken; an answer read just before the link went
    // still counts: a drop leaves it stored.
    const StoredResponse stored = link.storedResponse;
    // Taken: the receiver handles the frames after it.
    link.awaitedType = 0;
    platform::raiseWakeup(link.receiverWakeup);
    if (stored.type == type) {
        link.answerLimitReached = false; // it came as the limit ran out
        return stored.result;
    }
    // An answer that comes after all would complete the next request: the link ends here, and
    // the next one starts with the port emptied.
    if (link.answerLimitReached && link.portHandle == ref.handle &&
        link.linkGuard.generation == ref.generation) {
        closeLink(link);
    }
    return NUBO_DEV_ERR_LINK_LOST;
}

std::uint32_t install(LinkState &link, const char *packagePath, const char *appName) {
    const std::size_t nameLength = std::strlen(appName);
    const std::uint64_t body = Message::stringSize(nameLength) + Message::U32_SIZE;
    if (const std::uint32_t refused = refusal(link, body)) {
        return refused;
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
    const auto length = static_cast<std::uint32_t>(nameLength);
    const LinkRef ref = currentLink(link.portHandle, link.linkGuard);
    const WriteRecord record;
    const Sent sent = sendRequest(link, ref, record, MSG_INSTALL, body, [&](Message &payload) {
        payload.string(appName, length).u32(size);
    });
    if (sent == Sent::Whole) {
        streamPackage(link, ref, record, package, size);
    }
    std::fclose(package);
    return sent != Sent::LinkClosed ? waitForResponse(link, MSG_INSTALL, ref)
                                    : NUBO_DEV_ERR_LINK_LOST;
}

std::uint32_t uninstall(LinkState &link, const char *appName) {
    const std::size_t nameLength = std::strlen(appName);
    const std::uint64_t body = Message::stringSize(nameLength);
    if (const std::uint32_t refused = refusal(link, body)) {
        return refused;
    }
    const auto length = static_cast<std::uint32_t>(nameLength);
    const LinkRef ref = currentLink(link.portHandle, link.linkGuard);
    const WriteRecord record;
    if (sendRequest(link, ref, record, MSG_UNINSTALL, body, [&](Message &payload) {
            payload.string(appName, length);
        }) == Sent::LinkClosed) {
        return NUBO_DEV_ERR_LINK_LOST;
    }
    return waitForResponse(link, MSG_UNINSTALL, ref);
}

std::uint32_t launch(LinkState &link, const char *appName, std::uint8_t launchOption1,
                     std::uint8_t launchOption2, std::uint8_t keepLink, const char *arguments) {
    const std::size_t nameLength = std::strlen(appName);
    const std::size_t argumentsLength = std::strlen(arguments);
    const std::uint64_t body = Message::stringSize(nameLength) + 3 * Message::OPTION_SIZE +
                               Message::stringSize(argumentsLength);
    if (const std::uint32_t refused = refusal(link, body)) {
        return refused;
    }
    const auto name = static_cast<std::uint32_t>(nameLength);
    const auto args = static_cast<std::uint32_t>(argumentsLength);
    const LinkRef ref = currentLink(link.portHandle, link.linkGuard);
    const WriteRecord record;
    const Sent sent = sendRequest(link, ref, record, MSG_LAUNCH, body, [&](Message &payload) {
        payload.string(appName, name)
            .option(launchOption1)
            .option(launchOption2)
            .option(keepLink)
            .string(arguments, args);
    });
    const std::uint32_t result =
        sent != Sent::LinkClosed ? waitForResponse(link, MSG_LAUNCH, ref) : NUBO_DEV_ERR_LINK_LOST;
    // A launch the device accepted without keepLink ends the link.
    if (result == 0 && keepLink == 0) {
        closeLink(link);
    }
    return result;
}

std::uint32_t kill(LinkState &link) {
    if (const std::uint32_t refused = refusal(link, 0)) {
        return refused;
    }
    const LinkRef ref = currentLink(link.portHandle, link.linkGuard);
    const WriteRecord record;
    if (sendRequest(link, ref, record, MSG_KILL, 0, [](Message & /*empty body*/) {}) ==
        Sent::LinkClosed) {
        return NUBO_DEV_ERR_LINK_LOST;
    }
    return waitForResponse(link, MSG_KILL, ref);
}

} // namespace tarn::link
