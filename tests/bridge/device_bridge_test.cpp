#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bridge/device_bridge.h"
#include "link/receiver.h"
#include "platform/fake/fake_platform.h"
#include "support/time_limit.h"

namespace tarn {
namespace {

TEST(DeviceBridge, StartsWithEveryMemberAtItsCreationValue) {
    const DeviceBridge bridge;
    for (const DeviceSlot &slot : bridge.slots) {
        EXPECT_EQ(slot.status, DEVICE_STATUS_EMPTY);
        const DeviceId zero{};
        EXPECT_EQ(std::memcmp(&slot.deviceId, &zero, sizeof zero), 0);
        EXPECT_EQ(slot.kind, 0);
        EXPECT_EQ(slot.name[0], '\0');
        EXPECT_EQ(slot.portName[0], '\0');
    }
    EXPECT_EQ(bridge.portHandle.load(), platform::INVALID_PORT);
    EXPECT_EQ(bridge.sequenceCounter, 0u);
    EXPECT_EQ(bridge.storedResponse.load().result, 0u);
    // 0 is no request's type, so the first request cannot complete on a stale value.
    EXPECT_EQ(bridge.storedResponse.load().type, 0u);
    EXPECT_FALSE(bridge.waiting.load());
    EXPECT_EQ(bridge.consoleWrite.load(), nullptr);
}

// Several threads make the first call at once. The first to get in is held while it starts the
// receiver, until every other one is inside getDeviceBridge too; all of them must come out with
// the one bridge, and one receiver must have been started for it.
TEST(DeviceBridge, FirstCallsRacingCreateOneBridgeAndStartOneReceiver) {
    constexpr int CALLERS = 8;
    ASSERT_EQ(fake::threadStarts(), 0);
    std::atomic<int> callersIn{0};
    fake::onThreadStart([&] {
        EXPECT_TRUE(test::waitUntil([&] { return callersIn == CALLERS; }, test::HANG_LIMIT));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    std::vector<DeviceBridge *> got(CALLERS, nullptr);
    std::vector<std::thread> callers;
    for (int i = 0; i < CALLERS; ++i) {
        callers.emplace_back([&, i] {
            ++callersIn;
            got[static_cast<std::size_t>(i)] = getDeviceBridge();
        });
    }
    for (std::thread &caller : callers) {
        caller.join();
    }
    fake::onThreadStart(nullptr);
    EXPECT_EQ(fake::threadStarts(), 1);
    EXPECT_EQ(fake::lastThreadStart().entry, &receiverThread);
    EXPECT_EQ(fake::lastThreadStart().argument, got[0]);
    for (DeviceBridge *bridge : got) {
        EXPECT_EQ(bridge, got[0]);
    }
    // Later calls use the same instance and start nothing.
    EXPECT_EQ(getDeviceBridge(), got[0]);
    EXPECT_EQ(fake::threadStarts(), 1);
}

void TARN_DEVICE_CALLBACK consoleA(const char * /*text*/) {}
void TARN_DEVICE_CALLBACK consoleB(const char * /*text*/) {}

TEST(DeviceBridge, SetConsoleWriteReplacesAndClearsTheCallback) {
    DeviceBridge bridge;
    EXPECT_EQ(bridge.setConsoleWrite(&consoleA), NUBO_DEV_OK);
    EXPECT_EQ(bridge.consoleWrite.load(), &consoleA);
    EXPECT_EQ(bridge.setConsoleWrite(&consoleB), NUBO_DEV_OK);
    EXPECT_EQ(bridge.consoleWrite.load(), &consoleB);
    EXPECT_EQ(bridge.setConsoleWrite(nullptr), NUBO_DEV_OK);
    EXPECT_EQ(bridge.consoleWrite.load(), nullptr);
}

} // namespace
} // namespace tarn
