// A DeviceBridge with listed devices on the fake platform, a receiver driven by hand, and a
// scripted device that answers each complete request it receives.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bridge/device_bridge.h"
#include "link/messages.h"
#include "link/receiver.h"
#include "platform/fake/fake_platform.h"
#include "support/frames.h"

namespace tarn::test {

inline DeviceId idAt(std::uint8_t position) {
    DeviceId id{};
    id.bytes[15] = position;
    return id;
}

inline std::uint32_t u32At(const std::vector<std::uint8_t> &bytes, std::size_t at) {
    return readU32(bytes.data() + at);
}

// Reads the host's byte stream as the device does: a header, a payload of bodyLength + 4 bytes
// and, for install, packageSize more. When a request is complete it answers {result, type} and
// lets the receiver take the answer in (a poll on the writing thread).
class ScriptedDevice {
public:
    std::uint32_t result = 0;
    bool answers = true;
    std::vector<std::vector<std::uint8_t>> requests; // each complete request's bytes

    void received(const std::vector<std::uint8_t> &bytes, Receiver &receiver) {
        stream.insert(stream.end(), bytes.begin(), bytes.end());
        while (const std::size_t size = completeRequestSize()) {
            const std::uint32_t type = u32At(stream, 4);
            requests.emplace_back(stream.begin(), stream.begin() + static_cast<long>(size));
            stream.erase(stream.begin(), stream.begin() + static_cast<long>(size));
            if (answers) {
                fake::deviceSends(header(result, type));
                receiver.poll();
            }
        }
    }

private:
    std::size_t completeRequestSize() const {
        if (stream.size() < 12) {
            return 0;
        }
        std::size_t size = 12 + u32At(stream, 8);
        if (u32At(stream, 4) == MSG_INSTALL && stream.size() >= size) {
            size += u32At(stream, size - 4);
        }
        return stream.size() >= size ? size : 0;
    }

    std::vector<std::uint8_t> stream;
};

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::resetSerial();
        fake::setTick(100000);
        present(0, idAt(0), "COM3");
        receiver.emplace(bridge);
        fake::onWrite(
            [this](const std::vector<std::uint8_t> &bytes) { device.received(bytes, *receiver); });
        // A request asks the receiver to mark where its answers start, and waits for the mark:
        // the receiver driven by hand polls when woken, as its thread would.
        fake::onWakeup([this] { receiver->poll(); });
    }
    void TearDown() override {
        fake::onWakeup(nullptr);
        fake::resetSerial();
    }

    void present(std::size_t slot, const DeviceId &id, const char *portName) {
        bridge.slots[slot].deviceId = id;
        bridge.slots[slot].status = DEVICE_STATUS_PRESENT;
        std::snprintf(bridge.slots[slot].portName, PORT_NAME_SIZE, "%s", portName);
    }

    void connect() {
        const DeviceId id = idAt(0);
        ASSERT_EQ(bridge.connect(&id), 1u);
        fake::clearWrites();
    }

    // The device sends bytes and the receiver polls once.
    void sendAndPoll(const std::vector<std::uint8_t> &bytes) {
        fake::deviceSends(bytes);
        receiver->poll();
    }

    DeviceBridge bridge;
    std::optional<Receiver> receiver;
    ScriptedDevice device;
};

// Console callbacks record what they get; one recorder per test binary.
inline std::vector<std::string> &consoleCalls() {
    static std::vector<std::string> calls;
    return calls;
}

} // namespace tarn::test
