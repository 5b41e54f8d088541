#include <gtest/gtest.h>

#include <cstring>

#include "bridge/device_bridge.h"
#include "link/receiver.h"
#include "platform/fake/fake_platform.h"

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
    EXPECT_TRUE(bridge.pendingEntries.empty());
    EXPECT_EQ(bridge.endRecord.signature, 0u);
    EXPECT_EQ(bridge.consoleWrite.load(), nullptr);
    for (const std::uint32_t entry : bridge.crcTable) {
        EXPECT_EQ(entry, 0u);
    }
}

TEST(DeviceBridge, FirstCallCreatesTheBridgeAndStartsOneReceiverWithIt) {
    ASSERT_EQ(fake::threadStarts(), 0);
    DeviceBridge *first = getDeviceBridge();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(fake::threadStarts(), 1);
    EXPECT_EQ(fake::lastThreadStart().entry, &receiverThread);
    EXPECT_EQ(fake::lastThreadStart().argument, first);
    EXPECT_EQ(getDeviceBridge(), first);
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
