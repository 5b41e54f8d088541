#include "link/receiver.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "link/messages.h"
#include "platform/clock.h"
#include "platform/serial.h"
#include "platform/thread.h"

namespace tarn {

using platform::INVALID_PORT;

namespace {

// Marks the calling thread as the one inside the host's callback for its scope.
class InsideCallback {
public:
    explicit InsideCallback(LinkState &link) : marked(link.callbackThread) {
        marked = std::this_thread::get_id();
    }
    ~InsideCallback() { marked = std::thread::id(); }
    InsideCallback(const InsideCallback &) = delete;
    InsideCallback &operator=(const InsideCallback &) = delete;

private:
    std::atomic<std::thread::id> &marked;
};

} // namespace

bool inConsoleCallback(const LinkState &link) {
    return link.callbackThread == std::this_thread::get_id();
}

namespace link {

std::uint32_t setConsoleWrite(LinkState &link, ConsoleWriteCallback callback) {
    link.consoleWrite = callback;
    if (inConsoleCallback(link)) {
        return NUBO_DEV_OK; // the running callback is the caller's own
    }
    // A callback begun before the store may still use the old pointer's context: wait until
    // every callback begun so far has returned. Begun is counted before the pointer is read.
    const std::uint32_t begun = link.callbacksBegun;
    while (static_cast<std::int32_t>(link.callbacksEnded - begun) < 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return NUBO_DEV_OK;
}

} // namespace link

Receiver::Receiver(LinkState &served) : state(served), lastActivity(platform::tickCount()) {}

Receiver::~Receiver() {
    if (readRecord != nullptr) {
        platform::destroyTransfer(readRecord);
    }
}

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
    if (state.linkGuard.generation != linkGeneration) {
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
    const PortUse use(state.portHandle, state.linkGuard, state.linkGuard.receiverHazard,
                      currentLink(state.portHandle, state.linkGuard));
    if (use.handle() == INVALID_PORT) {
        return false;
    }
    noticeNewLink();
    ending = takeQueued(use.handle(), progressed);
    return true;
}

Receiver::Ending Receiver::takeQueued(platform::PortHandle port, bool &progressed) {
    // Asked for before the query, so the query comes after the request's header went out.
    const std::uint32_t markAsked = state.marksAsked;
    // A read the last pause left in flight takes the stream's next byte, which may already have
    // reached the port without being queued: for a mark it is ended first, so that every byte
    // that reached the port before the query is counted before the mark.
    if (markAsked != marksMade) {
        takeInput(port, 0);
    }
    std::uint32_t queued = 0;
    if (!queryQueue(port, queued)) {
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
        state.marksMade = markAsked;
    }
    keepsOneMore(); // what is held moves to the front
    const std::uint32_t taken = std::min(queued, READ_CHUNK - heldEnd);
    leftWaiting = queued;
    if (taken == 0) {
        return Ending::Drained;
    }
    // A close on the host's thread since the query has cancelled the port: leave it alone.
    if (state.portHandle != port) {
        return Ending::Drained;
    }
    std::uint32_t failure = 0;
    if (!link::readPort(state, readRecord, port, held + heldEnd, taken, failure)) {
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

bool Receiver::queryQueue(platform::PortHandle port, std::uint32_t &queued) {
    if (!platform::bytesWaiting(port, queued)) {
        return false;
    }
    // A read still in flight while nothing came stays (the idle poll of a quiet link); once
    // something came its byte goes first, and the queue is asked again without it.
    if (!inputCame(queued)) {
        return true;
    }
    takeInput(port, POLL_INTERVAL_MS);
    return platform::bytesWaiting(port, queued);
}

bool Receiver::inputCame(std::uint32_t queued) const {
    const platform::InputRead read = platform::inputRead(state.receiverWakeup);
    return read == platform::InputRead::Done ||
           (read == platform::InputRead::Waiting && queued > 0);
}

void Receiver::takeInput(platform::PortHandle port, std::uint32_t milliseconds) {
    std::uint8_t byte = 0;
    if (platform::endInput(port, state.receiverWakeup, milliseconds, byte) > 0) {
        holdByte(byte);
    }
}

void Receiver::holdByte(std::uint8_t byte) {
    held[heldEnd++] = byte;
    ++readTotal;
    lastActivity = platform::tickCount();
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
    // Where the frame began among the bytes read on this state.
    const std::uint64_t offset = readTotal - (heldEnd - heldStart);
    heldStart += FRAME_HEADER_SIZE;
    lastActivity = platform::tickCount();
    const FrameHeader header = decodeHeader(bytes);
    if (header.type >= 1 && header.type <= MSG_KILL) {
        if (offset >= answersFrom) {
            state.storedResponse = StoredResponse{header.value, header.type};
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
    const std::uint32_t awaited = state.awaitedType;
    return awaited != 0 && state.storedResponse.load().type == awaited;
}

bool Receiver::sameLink() const {
    return state.portHandle != INVALID_PORT && state.linkGuard.generation == linkGeneration;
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
    ++state.callbacksBegun;
    // Read fresh: the host may replace or remove the callback at any time.
    if (const ConsoleWriteCallback callback = state.consoleWrite; callback != nullptr) {
        const InsideCallback inside(state);
        callback(payload.get());
    }
    ++state.callbacksEnded;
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
    link::closeLink(state);
    // Result and type before the flag: a wait that sees the flag cleared reads this result. An
    // answer already read stays for its wait, which looks at the response first.
    if (!answerUntaken()) {
        state.storedResponse = StoredResponse{NUBO_DEV_ERR_LINK_LOST, 0};
    }
    state.waiting = false;
}

void Receiver::noticeNewLink() {
    const std::uint32_t generation = state.linkGuard.generation;
    if (generation == linkGeneration) {
        return;
    }
    linkGeneration = generation;
    // A read left in flight belonged to the link that is gone, and its byte with it.
    platform::dropInput(state.receiverWakeup);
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
        const PortUse use(state.portHandle, state.linkGuard, state.linkGuard.receiverHazard,
                          currentLink(state.portHandle, state.linkGuard));
        if (use.handle() != INVALID_PORT) {
            if (state.linkGuard.generation != linkGeneration) {
                return; // a new link: poll it now
            }
            if (leftWaiting == 0 && keepsOneMore()) {
                std::uint8_t byte = 0;
                if (platform::awaitInput(use.handle(), state.receiverWakeup, POLL_INTERVAL_MS,
                                         byte) > 0) {
                    holdByte(byte); // the stream's next byte, taken while waiting
                }
            } else {
                platform::awaitWakeup(state.receiverWakeup, POLL_INTERVAL_MS);
            }
            return;
        }
    }
    // No link: nothing to read and no silence to time until a connect raises the wakeup (without
    // a wakeup, the usual pause).
    platform::awaitWakeup(state.receiverWakeup, state.receiverWakeup != nullptr
                                                    ? platform::WAIT_FOREVER
                                                    : POLL_INTERVAL_MS);
}

void receiverThread(void *link) {
    Receiver receiver(*static_cast<LinkState *>(link));
    for (;;) {
        if (!receiver.poll()) {
            receiver.pause();
        }
    }
}

bool startReceiver(LinkState &link) {
    return platform::startThread(&receiverThread, &link);
}

} // namespace tarn
