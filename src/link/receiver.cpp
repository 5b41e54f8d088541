#include "link/receiver.h"

#include <algorithm>

#include "bridge/device_bridge.h"
#include "link/messages.h"
#include "platform/clock.h"
#include "platform/serial.h"

namespace tarn {

using platform::INVALID_PORT;

Receiver::Receiver(DeviceBridge &served) : bridge(served), lastActivity(platform::tickCount()) {}

void Receiver::poll() {
    bool broken = false;
    {
        // The port is used only while published, and let go before the callback, so neither a
        // slow callback nor this poll can hold up a close on the host's thread.
        const PortUse use(bridge.portHandle, bridge.linkGuard.receiverHazard);
        if (use.handle() == INVALID_PORT) {
            lastActivity = platform::tickCount();
            return;
        }
        noticeNewLink();
        std::uint32_t queued = 0;
        if (platform::bytesWaiting(use.handle(), queued)) {
            // Only bytes that arrived since the last poll are a sign of life. Bytes this
            // receiver left waiting (part of a header, the rest of a payload) would otherwise
            // keep a silent device's link, and a request waiting on it, up for ever.
            if (queued > leftWaiting) {
                lastActivity = platform::tickCount();
            }
            taken = 0;
            broken = !readStep(queued);
            leftWaiting = queued - std::min(taken, queued);
        }
    }
    if (payloadComplete) {
        deliver();
    }
    if (broken) {
        dropLink();
    } else {
        watchdog();
    }
}

bool Receiver::readStep(std::uint32_t queued) {
    if (consolePending) {
        readPayloadPiece(queued);
        return true;
    }
    return queued < FRAME_HEADER_SIZE || readHeader();
}

bool Receiver::readHeader() {
    std::uint8_t bytes[FRAME_HEADER_SIZE];
    if (!bridge.readPort(bytes, FRAME_HEADER_SIZE)) {
        return true;
    }
    taken = FRAME_HEADER_SIZE;
    const FrameHeader header = decodeHeader(bytes);
    if (header.type >= 1 && header.type <= MSG_KILL) {
        // Result before type: a wait that sees its type reads the result that came with it.
        bridge.storedResult = header.value;
        bridge.storedType = header.type;
    } else if (header.type == MSG_CONSOLE_OUTPUT) {
        if (header.value > MAX_CONSOLE_PAYLOAD) {
            return false;
        }
        consolePending = true;
        pendingLength = header.value;
        received = 0;
        payload.assign(std::size_t{header.value} + 1, '\0');
    }
    return true;
}

void Receiver::readPayloadPiece(std::uint32_t queued) {
    const std::uint32_t remaining = pendingLength - received;
    if (remaining > 0) {
        if (queued == 0) {
            return;
        }
        const std::uint32_t piece = std::min(queued, remaining);
        if (!bridge.readPort(payload.data() + received, piece)) {
            consolePending = false;
            std::vector<char>().swap(payload);
            return;
        }
        taken = piece;
        received += piece;
        if (received < pendingLength) {
            return;
        }
    }
    consolePending = false;
    payloadComplete = true;
}

void Receiver::deliver() {
    payloadComplete = false;
    // Read fresh: the host may replace or remove the callback at any time.
    if (const ConsoleWriteCallback callback = bridge.consoleWrite; callback != nullptr) {
        callback(payload.data());
    }
    std::vector<char>().swap(payload);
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
    // Result and type before the flag: a wait that sees the flag cleared reads this result.
    bridge.storedResult = NUBO_DEV_ERR_LINK_LOST;
    bridge.storedType = 0;
    bridge.waiting = false;
}

void Receiver::noticeNewLink() {
    const std::uint32_t generation = bridge.linkGuard.generation;
    if (generation == linkGeneration) {
        return;
    }
    linkGeneration = generation;
    leftWaiting = 0;
    consolePending = false;
    std::vector<char>().swap(payload);
    lastActivity = platform::tickCount();
}

void receiverThread(void *bridge) {
    Receiver receiver(*static_cast<DeviceBridge *>(bridge));
    for (;;) {
        receiver.poll();
        platform::sleepMs(POLL_INTERVAL_MS);
    }
}

std::uint32_t DeviceBridge::waitForResponse(std::uint32_t type) {
    waiting = true;
    // Spins without pausing: the response is seen the moment the receiver stores it. Type
    // first, then the flag, then the link, matching the order in which they are written.
    for (;;) {
        if (storedType == type) {
            return storedResult;
        }
        if (!waiting) {
            return NUBO_DEV_ERR_LINK_LOST;
        }
        if (portHandle == INVALID_PORT) {
            return NUBO_DEV_ERR_LINK_LOST;
        }
    }
}

} // namespace tarn
