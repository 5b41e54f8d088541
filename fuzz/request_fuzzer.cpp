// The four request encoders with arbitrary application names, arguments, option bytes, sequence
// counters and package sizes. The link's own request runs against the fake port; the device
// answers while the payload is being written (the fake's write hook polls the receiver on this
// same thread), so the wait ends at once. What the fake port recorded is then decoded here, with
// a decoder of our own, and must be exactly the message the inputs call for: the header with the
// next sequence number, every length field, every byte, the package in pieces of 65535.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "bridge/device_bridge.h"
#include "fuzz_check.h"
#include "link/messages.h"
#include "link/receiver.h"
#include "platform/fake/fake_platform.h"

namespace {

constexpr std::size_t PIECE = 65535;

struct Inputs {
    std::uint32_t type;
    std::string appName;
    std::string arguments;
    std::uint8_t option1, option2, keepLink;
    std::vector<std::uint8_t> package;
    std::uint32_t deviceResult;
    std::uint32_t counter;
};

// A C string from the input: the request sees the bytes up to the first zero.
std::string takeString(FuzzedDataProvider &input, std::size_t most) {
    std::string text =
        input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, most));
    return text.substr(0, text.find('\0'));
}

std::vector<std::uint8_t> takePackage(FuzzedDataProvider &input) {
    static constexpr std::size_t SIZES[] = {0,         1,         PIECE - 1,    PIECE,
                                            PIECE + 1, 2 * PIECE, 2 * PIECE + 1};
    const std::size_t size = input.ConsumeBool()
                                 ? input.ConsumeIntegralInRange<std::size_t>(0, 2000)
                                 : SIZES[input.ConsumeIntegralInRange<std::size_t>(0, 6)];
    const auto salt = input.ConsumeIntegral<std::uint8_t>();
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 131 + salt) ^ (i >> 8));
    }
    return bytes;
}

// Reads the recorded bytes field by field.
class Decoder {
public:
    explicit Decoder(const std::vector<std::uint8_t> &recorded) : bytes(recorded) {}

    std::uint32_t u32() {
        FUZZ_CHECK(at + 4 <= bytes.size());
        const std::uint32_t value = tarn::readU32(&bytes[at]);
        at += 4;
        return value;
    }
    std::uint8_t u8() {
        FUZZ_CHECK(at < bytes.size());
        return bytes[at++];
    }
    // A string: its size with the terminator, its bytes, the terminator.
    void string(const std::string &expected) {
        FUZZ_CHECK(u32() == expected.size() + 1);
        FUZZ_CHECK(at + expected.size() + 1 <= bytes.size());
        FUZZ_CHECK(std::memcmp(&bytes[at], expected.data(), expected.size()) == 0);
        at += expected.size();
        FUZZ_CHECK(u8() == 0);
    }
    void option(std::uint8_t expected) {
        FUZZ_CHECK(u32() == 1);
        FUZZ_CHECK(u8() == expected);
    }
    std::size_t position() const { return at; }
    std::size_t size() const { return bytes.size(); }
    const std::uint8_t *here() const { return bytes.data() + at; }
    void skip(std::size_t count) { at += count; }

private:
    const std::vector<std::uint8_t> &bytes;
    std::size_t at = 0;
};

const std::string &packagePath() {
    static const std::string path = [] {
        std::string pattern = "/tmp/tarn-request-fuzz.XXXXXX";
        const int descriptor = mkstemp(pattern.data());
        FUZZ_CHECK(descriptor >= 0);
        close(descriptor);
        std::atexit([] { std::remove(packagePath().c_str()); });
        return pattern;
    }();
    return path;
}

std::uint32_t sendRequest(tarn::DeviceBridge &bridge, const Inputs &in) {
    switch (in.type) {
    case tarn::MSG_INSTALL: {
        std::FILE *file = std::fopen(packagePath().c_str(), "wb");
        FUZZ_CHECK(file != nullptr);
        FUZZ_CHECK(std::fwrite(in.package.data(), 1, in.package.size(), file) == in.package.size());
        FUZZ_CHECK(std::fclose(file) == 0);
        return bridge.install(packagePath().c_str(), in.appName.c_str());
    }
    case tarn::MSG_UNINSTALL:
        return bridge.uninstall(in.appName.c_str());
    case tarn::MSG_LAUNCH:
        return bridge.launch(in.appName.c_str(), in.option1, in.option2, in.keepLink,
                             in.arguments.c_str());
    default:
        return bridge.kill();
    }
}

void checkMessage(const Inputs &in) {
    const std::vector<std::vector<std::uint8_t>> writes = tarn::fake::writes();
    const std::vector<std::uint8_t> recorded = tarn::fake::writtenBytes();
    Decoder message(recorded);
    // The header, alone in the first write, with the number after the counter's (1 after the
    // largest, never 0).
    FUZZ_CHECK(writes.size() >= 2 && writes[0].size() == 8);
    FUZZ_CHECK(message.u32() == (in.counter == 0xFFFFFFFFu ? 1u : in.counter + 1));
    FUZZ_CHECK(message.u32() == in.type);
    const std::size_t payloadStart = message.position();
    const std::uint32_t bodyLength = message.u32();
    switch (in.type) {
    case tarn::MSG_INSTALL:
        message.string(in.appName);
        FUZZ_CHECK(message.u32() == in.package.size());
        break;
    case tarn::MSG_UNINSTALL:
        message.string(in.appName);
        break;
    case tarn::MSG_LAUNCH:
        message.string(in.appName);
        message.option(in.option1);
        message.option(in.option2);
        message.option(in.keepLink);
        message.string(in.arguments);
        break;
    default:
        break;
    }
    // The payload, alone in the second write; its body length counts what follows that word.
    FUZZ_CHECK(writes[1].size() == message.position() - payloadStart);
    FUZZ_CHECK(bodyLength == message.position() - payloadStart - 4);
    // Install only: the package's bytes, in pieces of 65535 and a last one with the rest.
    std::size_t piece = 2;
    for (std::size_t sent = 0; sent < in.package.size(); sent += PIECE, ++piece) {
        const std::size_t expected = std::min<std::size_t>(PIECE, in.package.size() - sent);
        FUZZ_CHECK(piece < writes.size() && writes[piece].size() == expected);
    }
    FUZZ_CHECK(piece == writes.size());
    FUZZ_CHECK(message.size() - message.position() == in.package.size());
    FUZZ_CHECK(in.package.empty() ||
               std::memcmp(message.here(), in.package.data(), in.package.size()) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    tarn::fake::resetSerial();
    tarn::fake::setTick(0);
    static constexpr std::uint32_t COUNTERS[] = {0, 1, 0xFFFFFFFEu, 0xFFFFFFFFu};
    Inputs in{};
    in.type = input.ConsumeIntegralInRange<std::uint32_t>(tarn::MSG_INSTALL, tarn::MSG_KILL);
    in.counter = input.ConsumeBool() ? COUNTERS[input.ConsumeIntegralInRange<std::size_t>(0, 3)]
                                     : input.ConsumeIntegral<std::uint32_t>();
    in.option1 = input.ConsumeIntegral<std::uint8_t>();
    in.option2 = input.ConsumeIntegral<std::uint8_t>();
    in.keepLink = input.ConsumeIntegral<std::uint8_t>();
    in.deviceResult = input.ConsumeBool() ? 0u : input.ConsumeIntegral<std::uint32_t>();
    const bool otherTypeFirst = input.ConsumeBool();
    in.appName = takeString(input, 300);
    in.arguments = takeString(input, 300);
    if (in.type == tarn::MSG_INSTALL) {
        in.package = takePackage(input);
    }

    tarn::DeviceBridge bridge;
    tarn::Receiver receiver(bridge);
    bridge.slots[0].status = DEVICE_STATUS_PRESENT;
    std::strcpy(bridge.slots[0].portName, "SIM0");
    const DeviceId id{};
    FUZZ_CHECK(bridge.connect(&id) == 1);
    bridge.sequenceCounter = in.counter;

    // The device answers once the payload goes out (the second write, after the request has
    // cleared the stored response); a response of another type before it must not end the wait.
    int writesSeen = 0;
    tarn::fake::onWrite([&](const std::vector<std::uint8_t> & /*bytes*/) {
        if (++writesSeen != 2) {
            return;
        }
        if (otherTypeFirst) {
            tarn::fake::deviceSendsHeader(~in.deviceResult, in.type == 8 ? 5u : in.type + 1);
            receiver.poll();
        }
        tarn::fake::deviceSendsHeader(in.deviceResult, in.type);
        receiver.poll();
    });
    // The receiver, woken for the request's mark after its header, polls at once.
    tarn::fake::onWakeup([&receiver] { receiver.poll(); });
    const std::uint32_t result = sendRequest(bridge, in);
    tarn::fake::onWakeup(nullptr);
    tarn::fake::onWrite(nullptr);

    FUZZ_CHECK(result == in.deviceResult);
    checkMessage(in);
    // A launch the device accepted without keepLink ends the link; nothing else does.
    const bool closed = in.type == tarn::MSG_LAUNCH && in.deviceResult == 0 && in.keepLink == 0;
    FUZZ_CHECK((bridge.portHandle == tarn::platform::INVALID_PORT) == closed);
    FUZZ_CHECK(tarn::fake::closes() == (closed ? 1 : 0));

    // With the link closed, a request writes nothing and takes no number.
    bridge.disconnect();
    tarn::fake::clearWrites();
    const std::uint32_t counter = bridge.sequenceCounter;
    FUZZ_CHECK(sendRequest(bridge, in) == NUBO_DEV_ERR_NOT_CONNECTED);
    FUZZ_CHECK(tarn::fake::writes().empty() && bridge.sequenceCounter == counter);
    FUZZ_CHECK(tarn::fake::usesAfterClose() == 0 && tarn::fake::opens() == tarn::fake::closes());
    return 0;
}
