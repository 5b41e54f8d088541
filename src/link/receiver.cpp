#include "link/receiver.h"

#include <algorithm>
#include <cstring>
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

} // namespace

bool inConsoleCallback(const DeviceBridge &bridge) {
    return bridge.callbackThread == std::this_thread::get_id();
}

Receiver::Receiver(DeviceBridge &served) : bridge(served), lastActivity(platform::tickCount()) {}

bool Receiver::poll() {
    bool progressed = false;
    Ending ending = Ending::Drained;
    if (!fill(ending, progressed)) {
        lastActivity = platform::tickCount();
        return false;
    }
    if (ending == Ending::Drained) {
        ending = handleFrames(progressed);
    }
    // The host may have closed this link and opened another while the port was let go (while
    // the callback ran, say): the silence and the broken stream belong to the link that is gone,
    // and the new one must not be dropped for them.
    if (bridge.linkGuard.generation != linkGeneration) {
        return progressed;
    }
    if (ending != Ending::Drained) {
        dropLink();
    } else {
        watchdog();
    }
    return progressed;
}

bool Receiver::fill(Ending &ending, bool &progressed) {
    // The port is used only while published, and let go before any callback, so neither a slow
    // callback nor this poll can hold up a close on the host's thread.
    const PortUse use(bridge.portHandle, bridge.linkGuard, bridge.linkGuard.receiverHazard,
                      currentLink(bridge.portHandle, bridge.linkGuard));
    if (use.handle() == INVALID_PORT) {
        return false;
    }
    noticeNewLink();
    ending = takeQueued(use.handle(), progressed);
    return true;
}

Receiver::Ending Receiver::takeQueued(platform::PortHandle port, bool &progressed) {
    // Asked for before the query, so the query comes after the request's header went out.
    const std::uint32_t markAsked = bridge.marksAsked;
    std::uint32_t queued = 0;
    if (!platform::bytesWaiting(port, queued)) {
        return platform::portGone(platform::lastError()) ? Ending::Gone : Ending::Drained;
    }
    // Only bytes that arrived since the last poll are a sign of life here: bytes left waiting
    // (while frames wait for an answer to be taken) would otherwise keep a silent device's link
    // up for ever. Bytes handled count as they are handled.
    if (queued > leftWaiting) {
        lastActivity = platform::tickCount();
    }
    if (markAsked != marksMade) {
        // Everything the queue holds now reached the port before the query, so before the mark.
        answersFrom = readTotal + queued;
        marksMade = markAsked;
        bridge.marksMade = markAsked;
    }
    keepsOneMore(); // what is held moves to the front
    const std::uint32_t taken = std::min(queued, READ_CHUNK - heldEnd);
    leftWaiting = queued;
    if (taken == 0) {
        return Ending::Drained;
    }
    // A close on the host's thread since the query has cancelled the port: leave it alone.
    if (bridge.portHandle != port) {
        return Ending::Drained;
    }
    std::uint32_t failure = 0;
    if (!bridge.readPort(port, held + heldEnd, taken, failure)) {
        // What the failed read took is unknown: a payload under way cannot be completed.
        consolePending = false;
        payload.reset();
        return platform::portGone(failure) ? Ending::Gone : Ending::Drained;
    }
    heldEnd += taken;
    readTotal += taken;
    leftWaiting = queued - taken;
    progressed = true;
    return Ending::Drained;
}

Receiver::Ending Receiver::handleFrames(bool &progressed) {
    for (;;) {
        if (consolePending) {
            takePayload();
            if (consolePending) {
                return Ending::Drained; // the rest of the payload is still to come
            }
            progressed = true;
            deliver();
            // The callback may have closed the link, or opened another: what is held belongs to
            // the link that was read.
            if (!sameLink()) {
                return Ending::Drained;
            }
            continue;
        }
        if (heldEnd - heldStart < FRAME_HEADER_SIZE || answerUntaken()) {
            return Ending::Drained;
        }
        progressed = true;
        if (!handleHeader()) {
            return Ending::Broken;
        }
    }
}

void Receiver::takePayload() {
    const std::uint32_t piece = std::min(heldEnd - heldStart, pendingLength - received);
    if (piece > 0) {
        if (payload != nullptr) {
            std::memcpy(payload.get() + received, held + heldStart, piece);
        }
        heldStart += piece;
        received += piece;
        lastActivity = platform::tickCount();
    }
    if (received == pendingLength) {
        consolePending = false;
    }
}

bool Receiver::handleHeader() {
    std::uint8_t bytes[FRAME_HEADER_SIZE];
    std::memcpy(bytes, held + heldStart, FRAME_HEADER_SIZE);
    // Where the frame began among the bytes read on this link.
    const std::uint64_t offset = readTotal - (heldEnd - heldStart);
    heldStart += FRAME_HEADER_SIZE;
    lastActivity = platform::tickCount();
    const FrameHeader header = decodeHeader(bytes);
    if (header.type >= 1 && header.type <= MSG_KILL) {
        if (offset >= answersFrom) {
            bridge.storedResponse = StoredResponse{header.value, header.type};
        }
    } else if (header.type == MSG_CONSOLE_OUTPUT) {
        if (header.value > MAX_CONSOLE_PAYLOAD) {
            return false;
        }
        startPayload(header.value);
    }
    return true;
}

bool Receiver::answerUntaken() const {
    const std::uint32_t awaited = bridge.awaitedType;
    return awaited != 0 && bridge.storedResponse.load().type == awaited;
}

bool Receiver::sameLink() const {
    return bridge.portHandle != INVALID_PORT && bridge.linkGuard.generation == linkGeneration;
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

void Receiver::deliver() {
    if (payload == nullptr) {
        return;
    }
    // Begun is counted before the pointer is read: a host replacing the callback waits for this
    // call if it may use the old one.
    ++bridge.callbacksBegun;
    // Read fresh: the host may replace or remove the callback at any time.
    if (const ConsoleWriteCallback callback = bridge.consoleWrite; callback != nullptr) {
        const InsideCallback inside(bridge);
        callback(payload.get());
    }
    ++bridge.callbacksEnded;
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
    heldStart = heldEnd = 0;
    readTotal = answersFrom = 0;
    consolePending = false;
    payload.reset();
    lastActivity = platform::tickCount();
}

bool Receiver::keepsOneMore() {
    if (heldStart > 0) {
        std::memmove(held, held + heldStart, heldEnd - heldStart);
        heldEnd -= heldStart;
        heldStart = 0;
    }
    return heldEnd < READ_CHUNK;
}

void Receiver::pause() {
    {
        // Bytes left waiting (frames held for an answer to be taken) would end a wait for input
        // at once; the host's taking the answer raises the wakeup instead.
        const PortUse use(bridge.portHandle, bridge.linkGuard, bridge.linkGuard.receiverHazard,
                          currentLink(bridge.portHandle, bridge.linkGuard));
        if (use.handle() != INVALID_PORT) {
            if (bridge.linkGuard.generation != linkGeneration) {
                return; // a new link: poll it now
            }
            if (leftWaiting == 0 && keepsOneMore()) {
                std::uint8_t byte = 0;
                if (platform::awaitInput(use.handle(), bridge.receiverWakeup, POLL_INTERVAL_MS,
                                         byte) > 0) {
                    held[heldEnd++] = byte; // the stream's next byte, taken while waiting
                    ++readTotal;
                    lastActivity = platform::tickCount();
                }
            } else {
                platform::awaitWakeup(bridge.receiverWakeup, POLL_INTERVAL_MS);
            }
            return;
        }
    }
    // No link: nothing to read and no silence to time until a connect raises the wakeup (without
    // a wakeup, the Part's pause).
    platform::awaitWakeup(bridge.receiverWakeup, bridge.receiverWakeup != nullptr
                                                     ? platform::WAIT_FOREVER
                                                     : POLL_INTERVAL_MS);
}

void receiverThread(void *bridge) {
    Receiver receiver(*static_cast<DeviceBridge *>(bridge));
    for (;;) {
        if (!receiver.poll()) {
            receiver.pause();
        }
    }
}

bool DeviceBridge::markAnswerStart(LinkRef link) {
    const std::uint32_t mark = ++marksAsked;
    for (;;) {
        if (marksMade == mark) {
            return true;
        }
        // A link closed between the request's check and its taking the link is no link at all:
        // with none open, nothing would ever end this wait.
        if (link.handle == INVALID_PORT || portHandle != link.handle ||
            linkGuard.generation != link.generation) {
            return false;
        }
        platform::raiseWakeup(receiverWakeup);
        std::this_thread::yield();
    }
}

std::uint32_t DeviceBridge::waitForResponse(std::uint32_t type, LinkRef link) {
    waiting = true;
    const std::uint32_t result = awaitResponse(type, link);
    // Taken: the receiver handles the frames after it.
    awaitedType = 0;
    platform::raiseWakeup(receiverWakeup);
    return result;
}

std::uint32_t DeviceBridge::awaitResponse(std::uint32_t type, LinkRef link) const {
    // Spins without pausing: the response is seen the moment the receiver stores it. The
    // response first, then the flag and the link, matching the order in which they are written.
    // A link closed under the request (a disconnect in the callback, say), or replaced by a new
    // one, ends it too: its answer can no longer come.
    for (;;) {
        if (const StoredResponse stored = storedResponse; stored.type == type) {
            return stored.result;
        }
        if (!waiting || portHandle != link.handle || linkGuard.generation != link.generation) {
            // An answer read just before the link went still counts: a drop leaves it stored.
            const StoredResponse last = storedResponse;
            return last.type == type ? last.result : NUBO_DEV_ERR_LINK_LOST;
        }
    }
}

} // namespace tarn
