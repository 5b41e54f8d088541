#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bridge/device_bridge.h"
#include "link/receiver.h"
#include "platform/fake/fake_platform.h"
#include "support/link_fixture.h"
#include "support/time_limit.h"

namespace tarn {
namespace {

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
    // The receiver serves the bridge's own link.
    EXPECT_EQ(fake::lastThreadStart().argument, static_cast<LinkState *>(got[0]));
    for (DeviceBridge *bridge : got) {
        EXPECT_EQ(bridge, got[0]);
    }
    // Later calls use the same instance and start nothing.
    EXPECT_EQ(getDeviceBridge(), got[0]);
    EXPECT_EQ(fake::threadStarts(), 1);
}

void TARN_DEVICE_CALLBACK consoleA(const char *text) {
    test::consoleCalls().push_back(std::string("A:") + text);
}
void TARN_DEVICE_CALLBACK consoleB(const char *text) {
    test::consoleCalls().push_back(std::string("B:") + text);
}

class ConsoleWrite : public test::LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        connect();
        test::consoleCalls().clear();
    }
    void message(const std::string &text) {
        std::vector<std::uint8_t> bytes =
            test::header(static_cast<std::uint32_t>(text.size()), MSG_CONSOLE_OUTPUT);
        bytes.insert(bytes.end(), text.begin(), text.end());
        sendAndPoll(bytes);
    }
};

// Each message reaches the callback the host set last before it, and none after the host
// removed it; the stream stays in step throughout.
TEST_F(ConsoleWrite, EachMessageReachesTheCallbackSetBeforeIt) {
    const struct {
        ConsoleWriteCallback callback;
        const char *text;
    } steps[] = {{&consoleA, "one"}, {&consoleB, "two"}, {nullptr, "three"}, {&consoleA, "four"}};
    for (const auto &step : steps) {
        EXPECT_EQ(bridge.setConsoleWrite(step.callback), NUBO_DEV_OK);
        message(step.text);
    }
    EXPECT_EQ(test::consoleCalls(), (std::vector<std::string>{"A:one", "B:two", "A:four"}));
    EXPECT_EQ(fake::bytesQueued(), 0u);
}

} // namespace
} // namespace tarn
