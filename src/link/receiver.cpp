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

Receiver::Receiver(LinkState &served) : state_(served), lastActivity_(platform::tickCount()) {}

Receiver::~Receiver() {
    if (readRecord_ != nullptr) {
        platform::destroyTransfer(readRecord_);
    }
}

bool Receiver::poll() {
    bool progressed = false;
    Ending ending = Ending::Drained;
    if (!fill(ending, progressed)) {
        lastActivity_ = platform::tickCount();
        return false;
    }
    if (ending == Ending::Drained) {
        ending = handleFrames(progressed);
    }
    // The host may have closed this link and opened another while the port was let go (while
    // the callback ran, say): the silence and the broken stream belong to the link that is gone,
    // and the new one must not be dropped for them.
    if (state_.linkGuard.generation != linkGeneration_) {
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
    const PortUse use(state_.portHandle, state_.linkGuard, state_.linkGuard.receiverHazard,
                      currentLink(state_.portHandle, state_.linkGuard));
    if (use.handle() == INVALID_PORT) {
        return false;
    }
    noticeNewLink();
    ending = takeQueued(use.handle(), progressed);
    return true;
}

Receiver::Ending Receiver::takeQueued(platform::PortHandle port, bool &progressed) {
    // Asked for before the query, so the query comes after the request's header went out.
    const std::uint32_t markAsked = state_.marksAsked;
    // For a mark, every byte that reached the port before the query is counted before the mark.
    platform::WaitingInput input;
    const bool known = platform::inputWaiting(port, markAsked != marksMade_, input);
    std::uint32_t failure = known ? 0 : platform::lastError();
    if (input.tookByte) {
        holdByte(input.byte); // the stream's next byte, taken by the pause
    }
    if (!known) {
        return platform::portGone(failure) ? Ending::Gone : Ending::Drained;
    }
    const std::uint32_t queued = input.queued;
    // Only bytes that arrived since the last poll are a sign of life here: bytes left waiting
    // (while frames wait for an answer to be taken) would otherwise keep a silent device's link
    // up for ever. Bytes handled count as they are handled.
    if (queued > leftWaiting_) {
        lastActivity_ = platform::tickCount();
    }
    if (markAsked != marksMade_) {
        // Everything the queue holds now reached the port before the query, so before the mark.
        answersFrom_ = readTotal_ + queued;
        marksMade_ = markAsked;
        state_.marksMade = markAsked;
    }
    keepsOneMore(); // what is held moves to the front
    const std::uint32_t taken = std::min(queued, READ_CHUNK - heldEnd_);
    leftWaiting_ = queued;
    if (taken == 0) {
        return Ending::Drained;
    }
    // A close on the host's thread since the query has cancelled the port: leave it alone.
    if (state_.portHandle != port) {
        return Ending::Drained;
    }
    if (!link::readPort(state_, readRecord_, port, held_ + heldEnd_, taken, failure)) {
        // What the failed read took is unknown: a payload under way cannot be completed.
        consolePending_ = false;
        payload_.reset();
        return platform::portGone(failure) ? Ending::Gone : Ending::Drained;
    }
    heldEnd_ += taken;
    readTotal_ += taken;
    leftWaiting_ = queued - taken;
    progressed = true;
    return Ending::Drained;
}

void Receiver::holdByte(std::uint8_t byte) {
    held_[heldEnd_++] = byte;
    ++readTotal_;
    lastActivity_ = platform::tickCount();
}

Receiver::Ending Receiver::handleFrames(bool &progressed) {
    for (;;) {
        if (consolePending_) {
            takePayload();
            if (consolePending_) {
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
        if (heldEnd_ - heldStart_ < FRAME_HEADER_SIZE || answerUntaken()) {
            return Ending::Drained;
        }
        progressed = true;
        if (!handleHeader()) {
            return Ending::Broken;
        }
    }
}

void Receiver::takePayload() {
    const std::uint32_t piece = std::min(heldEnd_ - heldStart_, pendingLength_ - received_);
    if (piece > 0) {
        if (payload_ != nullptr) {
            std::memcpy(payload_.get() + received_, held_ + heldStart_, piece);
        }
        heldStart_ += piece;
        received_ += piece;
        lastActivity_ = platform::tickCount();
    }
    if (received_ == pendingLength_) {
        consolePending_ = false;
    }
}

bool Receiver::handleHeader() {
    std::uint8_t bytes[FRAME_HEADER_SIZE];
    std::memcpy(bytes, held_ + heldStart_, FRAME_HEADER_SIZE);
    // Where the frame began among the bytes read on this state.
    const std::uint64_t offset = readTotal_ - (heldEnd_ - heldStart_);
    heldStart_ += FRAME_HEADER_SIZE;
    lastActivity_ = platform::tickCount();
    const FrameHeader header = decodeHeader(bytes);
    if (isResponseType(header.type)) {
        if (offset >= answersFrom_) {
            state_.storedResponse = StoredResponse{header.value, header.type};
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
    const std::uint32_t awaited = state_.awaitedType;
    return awaited != 0 && state_.storedResponse.load().type == awaited;
}

bool Receiver::sameLink() const {
    return state_.portHandle != INVALID_PORT && state_.linkGuard.generation == linkGeneration_;
}

void Receiver::startPayload(std::uint32_t length) {
    consolePending_ = true;
    pendingLength_ = length;
    received_ = 0;
    payload_.reset(new (std::nothrow) char[std::size_t{length} + 1]);
    if (payload_ != nullptr) {
        payload_[length] = '\0';
    }
}

void Receiver::deliver() {
    if (payload_ == nullptr) {
        return;
    }
    // Begun is counted before the pointer is read: a host replacing the callback waits for this
    // call if it may use the old one.
    ++state_.callbacksBegun;
    // Read fresh: the host may replace or remove the callback at any time.
    if (const ConsoleWriteCallback callback = state_.consoleWrite; callback != nullptr) {
        const InsideCallback inside(state_);
        callback(payload_.get());
    }
    ++state_.callbacksEnded;
    payload_.reset();
}

void Receiver::watchdog() {
    // Unsigned arithmetic keeps the difference right across the tick's wrap.
    if (platform::tickCount() - lastActivity_ > SILENCE_LIMIT_MS) {
        dropLink();
    }
}

void Receiver::dropLink() {
    lastActivity_ = platform::tickCount();
    link::closeLink(state_);
    // Result and type before the flag: a wait that sees the flag cleared reads this result. An
    // answer already read stays for its wait, which looks at the response first.
    if (!answerUntaken()) {
        state_.storedResponse = StoredResponse{NUBO_DEV_ERR_LINK_LOST, 0};
    }
    state_.waiting = false;
}

void Receiver::noticeNewLink() {
    const std::uint32_t generation = state_.linkGuard.generation;
    if (generation == linkGeneration_) {
        return;
    }
    linkGeneration_ = generation;
    leftWaiting_ = 0;
    heldStart_ = heldEnd_ = 0;
    readTotal_ = answersFrom_ = 0;
    consolePending_ = false;
    payload_.reset();
    lastActivity_ = platform::tickCount();
}

bool Receiver::keepsOneMore() {
    if (heldStart_ > 0) {
        std::memmove(held_, held_ + heldStart_, heldEnd_ - heldStart_);
        heldEnd_ -= heldStart_;
        heldStart_ = 0;
    }
    return heldEnd_ < READ_CHUNK;
}

void Receiver::pause() {
    {
        // Bytes left waiting (frames held for an answer to be taken) would end a wait for input
        // at once; the host's taking the answer raises the wakeup instead.
        const PortUse use(state_.portHandle, state_.linkGuard, state_.linkGuard.receiverHazard,
                          currentLink(state_.portHandle, state_.linkGuard));
        if (use.handle() != INVALID_PORT) {
            if (state_.linkGuard.generation != linkGeneration_) {
                return; // a new link: poll it now
            }
            // Room for the byte the pause may take.
            if (leftWaiting_ == 0 && keepsOneMore()) {
                platform::awaitInput(use.handle(), state_.receiverWakeup, POLL_INTERVAL_MS);
            } else {
                platform::awaitWakeup(state_.receiverWakeup, POLL_INTERVAL_MS);
            }
            return;
        }
    }
    // No link: nothing to read and no silence to time until a connect raises the wakeup (without
    // a wakeup, the usual pause).
    platform::awaitWakeup(state_.receiverWakeup, state_.receiverWakeup != nullptr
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
