#include "link/receiver.h"

#include <algorithm>
#include <new>
#include <thread>

#include "bridge/device_bridge.h"
#include "link/messages.h"
#include "platform/clock.h"
#include "platform/serial.h"

namespace tarn {

using platform::INVALID_PORT;

namespace {

// Marks the calling thread as the one inside the host's callback for its scope.
class InsideCallback {
public:
    explicit InsideCallback(DeviceBridge &bridge) : marked(bridge.callbackThread) {
        marked = std::this_thread::get_id();
    }
    ~InsideCallback() { marked = std::thread::id(); }
    InsideCallback(const InsideCallback &) = delete;
    InsideCallback &operator=(const InsideCallback &) = delete;

private:
    std::atomic<std::thread::id> &marked;
};

// A payload that could not be buffered is read through this much stack and forgotten.
constexpr std::uint32_t DISCARD_PIECE = 4096;

} // namespace

bool inConsoleCallback(const DeviceBridge &bridge) {
    return bridge.callbackThread == std::this_thread::get_id();
}

Receiver::Receiver(DeviceBridge &served) : bridge(served), lastActivity(platform::tickCount()) {}

bool Receiver::poll() {
    std::uint32_t queued = 0;
    bool counted = false;
    if (!queryQueue(queued, counted)) {
        lastActivity = platform::tickCount();
        return false;
    }
    std::uint32_t consumed = 0;
    Ending ending = Ending::Drained;
    if (counted) {
        // Only bytes that arrived since the last poll are a sign of life here. Bytes this
        // receiver left waiting (part of a header) would otherwise keep a silent device's link,
        // and a request waiting on it, up for ever. Bytes it consumes count as they are read.
        if (queued > leftWaiting) {
            lastActivity = platform::tickCount();
        }
        ending = drain(queued, consumed);
        leftWaiting = queued - consumed;
    } else if (platform::portGone(platform::lastError())) {
        ending = Ending::Gone;
    }
    // The host may have closed this link and opened another since the port was let go (while
    // the callback ran, say): the silence and the broken stream belong to the link that is gone,
    // and the new one must not be dropped for them.
    if (bridge.linkGuard.generation != linkGeneration) {
        return consumed > 0;
    }
    if (ending != Ending::Drained) {
        dropLink();
    } else {
        watchdog();
    }
    return consumed > 0;
}

bool Receiver::queryQueue(std::uint32_t &queued, bool &counted) {
    // The port is used only while published, and let go before each callback, so neither a slow
    // callback nor this poll can hold up a close on the host's thread.
    const PortUse use(bridge.portHandle, bridge.linkGuard.receiverHazard);
    if (use.handle() == INVALID_PORT) {
        return false;
    }
    noticeNewLink();
    counted = platform::bytesWaiting(use.handle(), queued);
    return true;
}

Receiver::Ending Receiver::drain(std::uint32_t queued, std::uint32_t &consumed) {
    for (;;) {
        Ending ending = Ending::Drained;
        {
            const PortUse use(bridge.portHandle, bridge.linkGuard.receiverHazard);
            // The bytes the query counted belong to that link alone.
            if (use.handle() == INVALID_PORT || bridge.linkGuard.generation != linkGeneration) {
                return Ending::Drained;
            }
            ending = readFrames(queued, consumed);
        }
        if (!payloadComplete) {
            return ending;
        }
        deliver();
    }
}

Receiver::Ending Receiver::readFrames(std::uint32_t queued, std::uint32_t &consumed) {
    for (;;) {
        const std::uint32_t available = queued - consumed;
        if (consolePending) {
            if (!readPayloadPiece(available, consumed)) {
                return failedRead();
            }
            // Still pending with bytes left: a discarded payload goes piece by piece.
            if (consolePending && queued > consumed) {
                continue;
            }
            return Ending::Drained; // complete, for the caller to deliver, or waiting for more
        }
        if (available < FRAME_HEADER_SIZE || answerUntaken()) {
            return Ending::Drained;
        }
        bool broken = false;
        if (!readHeader(consumed, broken)) {
            return failedRead();
        }
        if (broken) {
            return Ending::Broken;
        }
    }
}

bool Receiver::readHeader(std::uint32_t &consumed, bool &broken) {
    std::uint8_t bytes[FRAME_HEADER_SIZE];
    if (!bridge.readPort(bytes, FRAME_HEADER_SIZE)) {
        return false;
    }
    consumed += FRAME_HEADER_SIZE;
    lastActivity = platform::tickCount();
    const FrameHeader header = decodeHeader(bytes);
    if (header.type >= 1 && header.type <= MSG_KILL) {
        bridge.storedResponse = StoredResponse{header.value, header.type};
    } else if (header.type == MSG_CONSOLE_OUTPUT) {
        if (header.value > MAX_CONSOLE_PAYLOAD) {
            broken = true;
        } else {
            startPayload(header.value);
        }
    }
    return true;
}

bool Receiver::readPayloadPiece(std::uint32_t available, std::uint32_t &consumed) {
    std::uint32_t piece = std::min(available, pendingLength - received);
    if (piece > 0) {
        char discarded[DISCARD_PIECE];
        char *target = discarded;
        if (payload != nullptr) {
            target = payload.get() + received;
        } else {
            piece = std::min(piece, DISCARD_PIECE);
        }
        if (!bridge.readPort(target, piece)) {
            dropPayload();
            return false;
        }
        consumed += piece;
        received += piece;
        lastActivity = platform::tickCount();
    }
    if (received == pendingLength) {
        consolePending = false;
        payloadComplete = true;
    }
    return true;
}

bool Receiver::answerUntaken() const {
    const std::uint32_t awaited = bridge.awaitedType;
    return awaited != 0 && bridge.storedResponse.load().type == awaited;
}

Receiver::Ending Receiver::failedRead() const {
    return platform::portGone(platform::lastError()) ? Ending::Gone : Ending::Drained;
}

void Receiver::startPayload(std::uint32_t length) {
    consolePending = true;
    pendingLength = length;
    received = 0;
    payload.reset(new (std::nothrow) char[std::size_t{length} + 1]);
    if (payload != nullptr) {
        payload[length] = '\0';
    }
}

void Receiver::dropPayload() {
    consolePending = false;
    payload.reset();
}

void Receiver::deliver() {
    payloadComplete = false;
    if (payload == nullptr) {
        return;
    }
    // Read fresh: the host may replace or remove the callback at any time.
    if (const ConsoleWriteCallback callback = bridge.consoleWrite; callback != nullptr) {
        const InsideCallback inside(bridge);
        callback(payload.get());
    }
    payload.reset();
}

void Receiver::watchdog() {
    // Unsigned arithmetic keeps the difference right across the tick's wrap.
    if (platform::tickCount() - lastActivity > SILENCE_LIMIT_MS) {
        dropLink();
    }
}

void Receiver::dropLink() {
    lastActivity = platform::tickCount();
    bridge.closeLink();
    // Result and type before the flag: a wait that sees the flag cleared reads this result. An
    // answer already read stays for its wait, which looks at the response first.
    if (!answerUntaken()) {
        bridge.storedResponse = StoredResponse{NUBO_DEV_ERR_LINK_LOST, 0};
    }
    bridge.waiting = false;
}

void Receiver::noticeNewLink() {
    const std::uint32_t generation = bridge.linkGuard.generation;
    if (generation == linkGeneration) {
        return;
    }
    linkGeneration = generation;
    leftWaiting = 0;
    dropPayload();
    lastActivity = platform::tickCount();
}

void Receiver::pause() {
    bool awaited = false;
    {
        // Bytes left waiting (part of a header) would end a wait for input at once.
        const PortUse use(bridge.portHandle, bridge.linkGuard.receiverHazard);
        awaited = use.handle() != INVALID_PORT && leftWaiting == 0 &&
                  bridge.linkGuard.generation == linkGeneration &&
                  platform::awaitInput(use.handle(), POLL_INTERVAL_MS);
    }
    if (!awaited) {
        platform::sleepMs(POLL_INTERVAL_MS);
    }
}

void receiverThread(void *bridge) {
    Receiver receiver(*static_cast<DeviceBridge *>(bridge));
    for (;;) {
        if (!receiver.poll()) {
            receiver.pause();
        }
    }
}

std::uint32_t DeviceBridge::waitForResponse(std::uint32_t type) {
    waiting = true;
    const std::uint32_t result = awaitResponse(type);
    // Taken: the receiver reads on.
    awaitedType = 0;
    return result;
}

std::uint32_t DeviceBridge::awaitResponse(std::uint32_t type) const {
    // Spins without pausing: the response is seen the moment the receiver stores it. The
    // response first, then the flag and the link, matching the order in which they are written.
    for (;;) {
        if (const StoredResponse stored = storedResponse; stored.type == type) {
            return stored.result;
        }
        if (!waiting || portHandle == INVALID_PORT) {
            // An answer read just before the link went still counts: a drop leaves it stored.
            const StoredResponse last = storedResponse;
            return last.type == type ? last.result : NUBO_DEV_ERR_LINK_LOST;
        }
    }
}

} // namespace tarn
