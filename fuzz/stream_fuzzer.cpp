// The device-to-host stream: whatever bytes a device may send, fed through the fake serial port
// into the receiver, one poll at a time on the fake clock, while the host sends requests and
// waits for them, connects and disconnects, and the port fails now and then.
//
// Everything runs on this one thread. A request begins with the link's own beginRequest (header,
// mark, cleared response; the receiver, woken for the mark, polls on this thread) and sends its
// payload with writePort; its wait is the link's own waitForResponse, called only once the
// link's responseReady says it would end, so it returns at once instead of spinning.
//
// The oracle: a separate parse of the bytes sent on each link. Every console payload reaches the
// callback exactly, in order, none skipped, once all its bytes were read, followed by its
// terminator; a finished wait returns the result of the first response of its type that the
// device sent after the request's header went out, or LINK_LOST; once
// the input ends and the device stays silent for more than 5000 ms, no request is still
// waiting. No handle is used after its close, every open is closed once, and nothing leaks.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "bridge/device_bridge.h"
#include "fuzz_check.h"
#include "link/messages.h"
#include "link/receiver.h"
#include "platform/fake/fake_platform.h"

namespace {

using tarn::DeviceBridge;

constexpr std::uint32_t MAX_CONSOLE = tarn::MAX_CONSOLE_PAYLOAD;

struct Frame {
    std::size_t offset; // of its header in the bytes ever sent
    std::uint32_t value;
    std::uint32_t type;
};

// The bytes the device sent, and a parse of them as the receiver should read them on one link.
struct Model {
    std::vector<std::uint8_t> sent;
    // The current link's parse.
    std::size_t segmentStart = 0;
    std::size_t parsedTo = 0;
    bool broken = false;     // an oversized console header: the receiver must drop the link
    bool unmodelled = false; // a read failed on this link, so the stream may be out of step
    bool readFaults = false; // scripted read failures may hit any later link
    std::vector<Frame> responses;
    std::vector<Frame> consoles;
    std::size_t delivered = 0;
    std::size_t lastDelivered = 0;
    bool callbackThroughout = true; // the callback was set for the whole of this link

    void startSegment(std::size_t consumed) {
        segmentStart = parsedTo = consumed;
        broken = false;
        unmodelled = readFaults;
        responses.clear();
        consoles.clear();
        delivered = lastDelivered = 0;
        callbackThroughout = callbackSet;
    }

    bool callbackSet = true;
    std::size_t callbackSetAt = 0; // bytes read when the callback was last set

    // With the callback set all along, every payload the receiver read in full was handed over
    // (a last empty one may still wait for the next poll when the link went).
    void checkNothingLost(std::size_t consumedBytes) const {
        if (unmodelled || !callbackThroughout) {
            return;
        }
        std::size_t complete = 0;
        bool lastEmpty = false;
        for (const Frame &frame : consoles) {
            if (frame.offset + 8 + frame.value <= consumedBytes) {
                ++complete;
                lastEmpty = frame.value == 0;
            }
        }
        FUZZ_CHECK(delivered == complete || (lastEmpty && delivered + 1 == complete));
    }

    std::uint32_t u32(std::size_t at) const { return tarn::readU32(&sent[at]); }

    void parse() {
        while (!broken && parsedTo + tarn::FRAME_HEADER_SIZE <= sent.size()) {
            const Frame frame{parsedTo, u32(parsedTo), u32(parsedTo + 4)};
            std::size_t next = parsedTo + tarn::FRAME_HEADER_SIZE;
            if (frame.type == tarn::MSG_CONSOLE_OUTPUT) {
                if (frame.value > MAX_CONSOLE) {
                    broken = true;
                    return;
                }
                if (next + frame.value > sent.size()) {
                    return; // its payload is still to come
                }
                consoles.push_back(frame);
                next += frame.value;
            } else if (frame.type >= 1 && frame.type <= tarn::MSG_KILL) {
                responses.push_back(frame);
            }
            parsedTo = next;
        }
    }
};

struct Request {
    std::uint32_t type;
    std::uint8_t keepLink;
    std::size_t sentBeforeHeader; // bytes the device had sent when the header went out
};

Model *model = nullptr;

std::size_t consumed();

// The payload handed over is the next one of this link, and all of it has been read.
void TARN_DEVICE_CALLBACK onConsole(const char *text) {
    if (model->unmodelled) {
        return;
    }
    model->parse();
    // Not one that was complete when the callback was last set: that went by with none set.
    const std::size_t from = model->lastDelivered;
    const std::size_t setAt = model->callbackSetAt;
    const auto frame =
        std::find_if(model->consoles.begin(), model->consoles.end(), [from, setAt](const Frame &f) {
            return f.offset >= from && f.offset + 8 + f.value > setAt;
        });
    FUZZ_CHECK(frame != model->consoles.end());
    // In order and each once; with the callback set all along, none skipped.
    FUZZ_CHECK(!model->callbackThroughout ||
               static_cast<std::size_t>(frame - model->consoles.begin()) == model->delivered);
    FUZZ_CHECK(frame->offset + 8 + frame->value <= consumed());
    model->lastDelivered = frame->offset + 1;
    ++model->delivered;
    // Exactly the payload's bytes, then the terminator the library adds.
    FUZZ_CHECK(std::memcmp(text, &model->sent[frame->offset + 8], frame->value) == 0);
    FUZZ_CHECK(text[frame->value] == '\0');
}

std::size_t consumed() {
    return model->sent.size() - tarn::fake::bytesQueued();
}

void deviceSends(const std::vector<std::uint8_t> &bytes) {
    model->sent.insert(model->sent.end(), bytes.begin(), bytes.end());
    tarn::fake::deviceSends(bytes);
}

void appendU32(std::vector<std::uint8_t> &out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// A well-formed message, so the fuzzer reaches the receiver's states without guessing layouts.
std::vector<std::uint8_t> makeFrame(FuzzedDataProvider &input) {
    std::vector<std::uint8_t> bytes;
    const int kind = input.ConsumeIntegralInRange(0, 4);
    if (kind <= 1) {
        const std::vector<std::uint8_t> text =
            input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 64));
        const bool truthful = input.ConsumeIntegralInRange(0, 7) != 0;
        appendU32(bytes, truthful ? static_cast<std::uint32_t>(text.size())
                                  : input.ConsumeIntegralInRange<std::uint32_t>(0, 300));
        appendU32(bytes, tarn::MSG_CONSOLE_OUTPUT);
        bytes.insert(bytes.end(), text.begin(), text.end());
    } else if (kind == 2) {
        // A length near or past the limit, or the largest there is.
        static constexpr std::uint32_t LENGTHS[] = {MAX_CONSOLE, MAX_CONSOLE + 1, 0x7FFFFFFF,
                                                    0xFFFFFFFF, 70000};
        appendU32(bytes, LENGTHS[input.ConsumeIntegralInRange<std::size_t>(0, 4)]);
        appendU32(bytes, tarn::MSG_CONSOLE_OUTPUT);
    } else {
        appendU32(bytes, input.ConsumeIntegral<std::uint32_t>());
        appendU32(bytes, input.ConsumeIntegralInRange<std::uint32_t>(0, 12));
    }
    return bytes;
}

class Session {
public:
    Session() : receiver(bridge) {
        bridge.slots[0].status = DEVICE_STATUS_PRESENT;
        std::strcpy(bridge.slots[0].portName, "SIM0");
    }

    void connect() {
        if (bridge.portHandle != tarn::platform::INVALID_PORT) {
            FUZZ_CHECK(bridge.connect(&id) == NUBO_DEV_ERR_ALREADY_CONNECTED);
            return;
        }
        // Begun before the connect: the receiver, woken by it, reads the new link at once. A
        // connect that fails reads nothing, and the next one begins again.
        model->parse();
        model->checkNothingLost(consumed());
        model->startSegment(consumed());
        const std::uint32_t slot = bridge.connect(&id);
        FUZZ_CHECK(slot == 1 || (slot == NUBO_DEV_ERR_NO_DEVICE && refusing));
    }

    void disconnect() {
        const bool open = bridge.portHandle != tarn::platform::INVALID_PORT;
        FUZZ_CHECK(bridge.disconnect() == (open ? NUBO_DEV_OK : NUBO_DEV_ERR_NOT_CONNECTED));
    }

    void poll() {
        const bool wasOpen = bridge.portHandle != tarn::platform::INVALID_PORT;
        receiver.poll();
        tarn::fake::advanceTick(tarn::POLL_INTERVAL_MS);
        if (wasOpen && !model->unmodelled) {
            model->parse();
            const bool answerHeld = pending && bridge.storedResponse.load().type == pending->type;
            if (model->broken && consumed() >= model->parsedTo + tarn::FRAME_HEADER_SIZE &&
                !answerHeld) {
                // The receiver has read all of the oversized header, and handled it unless it
                // waits behind an answer not yet taken: the link must be gone.
                FUZZ_CHECK(bridge.portHandle == tarn::platform::INVALID_PORT);
            }
        }
    }

    // A request up to its wait: its first steps, its payload, and the wait's first step.
    void sendRequest(FuzzedDataProvider &input) {
        const auto type = static_cast<std::uint32_t>(input.ConsumeIntegralInRange(5, 8));
        if (bridge.portHandle == tarn::platform::INVALID_PORT) {
            // The link's own requests answer at once when no link is open.
            FUZZ_CHECK(realRequest(type) == NUBO_DEV_ERR_NOT_CONNECTED);
            return;
        }
        const std::size_t sentBeforeHeader = model->sent.size();
        link = tarn::currentLink(bridge.portHandle, bridge.linkGuard);
        const tarn::link::WriteRecord record;
        const tarn::link::Sent begun = tarn::link::beginRequest(bridge, link, record, type);
        if (begun == tarn::link::Sent::LinkClosed) {
            // The link went before the mark (the watchdog, with the queue query failing).
            FUZZ_CHECK(bridge.portHandle == tarn::platform::INVALID_PORT);
            return;
        }
        const std::vector<std::uint8_t> payload =
            input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(4, 40));
        if (begun == tarn::link::Sent::Whole) {
            tarn::link::writePort(bridge, link, record, payload.data(),
                                  static_cast<std::uint32_t>(payload.size()));
        }
        bridge.waiting = true; // as waitForResponse begins, before the receiver polls again
        pending = Request{type, input.ConsumeIntegralInRange<std::uint8_t>(0, 1), sentBeforeHeader};
    }

    // Ends the wait if the link's wait would end now; returns whether it did.
    bool finishWait() {
        if (!pending) {
            return true;
        }
        const std::uint32_t type = pending->type;
        if (!tarn::link::responseReady(bridge, type, link)) {
            return false;
        }
        const bool answered = bridge.storedResponse.load().type == type;
        const std::uint32_t result = tarn::link::waitForResponse(bridge, type, link);
        if (answered) {
            checkAnswer(*pending, result);
        } else {
            FUZZ_CHECK(result == NUBO_DEV_ERR_LINK_LOST);
        }
        if (type == tarn::MSG_LAUNCH && result == 0 && pending->keepLink == 0) {
            tarn::link::closeLink(bridge);
        }
        pending.reset();
        return true;
    }

    bool waiting() const { return pending.has_value(); }

    void setCallback(bool on) {
        bridge.setConsoleWrite(on ? &onConsole : nullptr);
        model->callbackSetAt = consumed();
        model->callbackSet = on;
        model->callbackThroughout = model->callbackThroughout && on;
    }
    void refuseOpens(bool refuse) {
        refusing = refuse;
        tarn::fake::refuseOpens(refuse);
    }

    // The input is over and the device says nothing more: the receiver reads what is left, and
    // once the clock has moved past the silence limit the link is gone and no wait goes on.
    void finish() {
        for (int unchanged = 0, i = 0; unchanged < 2 && i < 4000; ++i) {
            const std::size_t before = tarn::fake::bytesQueued();
            finishWait(); // an answer taken lets the receiver handle what follows it
            poll();
            unchanged = tarn::fake::bytesQueued() == before ? unchanged + 1 : 0;
        }
        tarn::fake::advanceTick(tarn::SILENCE_LIMIT_MS + 1);
        poll();
        FUZZ_CHECK(bridge.portHandle == tarn::platform::INVALID_PORT);
        FUZZ_CHECK(finishWait());
        model->parse();
        model->checkNothingLost(consumed());
        FUZZ_CHECK(bridge.disconnect() == NUBO_DEV_ERR_NOT_CONNECTED);
        FUZZ_CHECK(tarn::fake::usesAfterClose() == 0);
        FUZZ_CHECK(tarn::fake::opens() == tarn::fake::closes());
    }

private:
    std::uint32_t realRequest(std::uint32_t type) {
        switch (type) {
        case tarn::MSG_INSTALL:
            return bridge.install("/nonexistent/package.zip", "app");
        case tarn::MSG_UNINSTALL:
            return bridge.uninstall("app");
        case tarn::MSG_LAUNCH:
            return bridge.launch("app", 0, 0, 0, "");
        default:
            return bridge.kill();
        }
    }

    // The result of the first response of the request's type that the device sent after the
    // header: one sent before never answers, and the receiver handles nothing past an answer
    // until the wait has taken it.
    void checkAnswer(const Request &request, std::uint32_t result) const {
        if (model->unmodelled) {
            return;
        }
        model->parse();
        const auto answer = std::find_if(
            model->responses.begin(), model->responses.end(), [&request](const Frame &frame) {
                return frame.offset >= request.sentBeforeHeader && frame.type == request.type;
            });
        FUZZ_CHECK(answer != model->responses.end() && answer->value == result);
    }

    DeviceBridge bridge;
    tarn::Receiver receiver;
    const DeviceId id{};
    std::optional<Request> pending;
    tarn::LinkRef link{tarn::platform::INVALID_PORT, 0};
    bool refusing = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    tarn::fake::resetSerial();
    // Sometimes just before the tick wraps.
    tarn::fake::setTick(input.ConsumeBool() ? 0u
                                            : 0xFFFFFFFFu - input.ConsumeIntegral<std::uint16_t>());
    Model state;
    model = &state;
    {
        Session session;
        // The receiver thread, woken by a request, a connect or an answer taken, polls at once.
        tarn::fake::onWakeup([&session] { session.poll(); });
        session.setCallback(true);
        session.connect();
        while (input.remaining_bytes() > 0) {
            // The host's wait spins: it ends the moment one of its ends holds.
            session.finishWait();
            switch (input.ConsumeIntegralInRange(0, 11)) {
            case 0:
            case 1:
                deviceSends(input.ConsumeBytes<std::uint8_t>(
                    input.ConsumeIntegralInRange<std::size_t>(1, 64)));
                break;
            case 2:
            case 3:
                deviceSends(makeFrame(input));
                break;
            case 4:
            case 5:
                for (int polls = input.ConsumeIntegralInRange(1, 16); polls > 0; --polls) {
                    session.poll();
                }
                break;
            case 6:
                // Time passes between polls: a slow scheduler, or a device that stays quiet.
                tarn::fake::advanceTick(input.ConsumeIntegralInRange<std::uint32_t>(0, 6000));
                break;
            case 7:
                if (!session.waiting()) {
                    session.sendRequest(input);
                }
                break;
            case 8: {
                // An answer of a request type, perhaps the one awaited.
                std::vector<std::uint8_t> response;
                appendU32(response, input.ConsumeIntegral<std::uint32_t>());
                appendU32(response, input.ConsumeIntegralInRange<std::uint32_t>(5, 8));
                deviceSends(response);
                break;
            }
            case 9:
                if (session.waiting()) {
                    break; // the host's one thread is inside the wait
                }
                if (input.ConsumeBool()) {
                    session.disconnect();
                } else {
                    session.connect();
                }
                break;
            case 10:
                if (!session.waiting()) {
                    session.setCallback(input.ConsumeBool());
                }
                break;
            default:
                switch (input.ConsumeIntegralInRange(0, 3)) {
                case 0:
                    tarn::fake::failInputWaiting(input.ConsumeBool()); // unplugged, or back
                    break;
                case 1:
                    // A read that fails leaves its bytes unread; the stream may be out of step
                    // from there on, so this link is no longer checked against the parse.
                    tarn::fake::scriptReads({input.ConsumeBool()
                                                 ? tarn::fake::Outcome::RejectedAtOnce
                                                 : tarn::fake::Outcome::PendingThenFails});
                    model->unmodelled = model->readFaults = true;
                    break;
                case 2:
                    session.refuseOpens(input.ConsumeBool());
                    break;
                default:
                    tarn::fake::scriptWrites({tarn::fake::Outcome::RejectedAtOnce});
                    break;
                }
                break;
            }
        }
        session.finish();
        tarn::fake::onWakeup(nullptr);
    }
    model = nullptr;
    return 0;
}
