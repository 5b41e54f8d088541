// The fault matrix row that needs the fake port's counters: a disconnect on the host's thread
// racing the watchdog on the receiver's. Whoever takes the handle out closes it, and the port is
// closed exactly once.
#include <atomic>
#include <thread>

#include "support/link_fixture.h"
#include "support/stdout_capture.h"
#include "support/time_limit.h"

namespace tarn::test {
namespace {

class DisconnectRacesWatchdog : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        fake::onWakeup(nullptr); // the test thread alone polls; a wakeup only ends its pause
    }
};

TEST_F(DisconnectRacesWatchdog, InsideTheFiringPollThePortIsClosedOnce) {
    connect();
    fake::advanceTick(SILENCE_LIMIT_MS + 1); // this poll's watchdog fires
    std::thread host;
    std::uint32_t disconnected = 0;
    fake::onInputWaiting([&] {
        fake::onInputWaiting(nullptr);
        host = std::thread([&] { disconnected = bridge.disconnect(); });
        ASSERT_TRUE(
            waitUntil([this] { return bridge.portHandle == platform::INVALID_PORT; }, HANG_LIMIT));
    });
    tarn::test::StdoutCapture capture;
    receiver->poll();
    host.join();
    capture.take();
    EXPECT_EQ(disconnected, NUBO_DEV_OK);
    EXPECT_EQ(fake::closes(), 1);
    EXPECT_EQ(fake::usesAfterClose(), 0);
    EXPECT_EQ(bridge.disconnect(), NUBO_DEV_ERR_NOT_CONNECTED);
}

TEST_F(DisconnectRacesWatchdog, FreeRunningEveryOpenIsClosedOnce) {
    const DeviceId id = idAt(0);
    tarn::test::StdoutCapture capture;
    for (int round = 0; round < 300; ++round) {
        ASSERT_EQ(bridge.connect(&id), 1u);
        fake::advanceTick(SILENCE_LIMIT_MS + 1);
        std::atomic<bool> go{false};
        std::uint32_t disconnected = 0;
        std::thread host([&] {
            while (!go) {
                std::this_thread::yield();
            }
            disconnected = bridge.disconnect();
        });
        go = true;
        receiver->poll();
        host.join();
        // One of the two closed it; the other found the link already gone.
        EXPECT_TRUE(disconnected == NUBO_DEV_OK || disconnected == NUBO_DEV_ERR_NOT_CONNECTED);
        EXPECT_EQ(bridge.portHandle, platform::INVALID_PORT);
        ASSERT_EQ(fake::closes(), round + 1);
    }
    capture.take();
    EXPECT_EQ(fake::opens(), 300);
    EXPECT_EQ(fake::usesAfterClose(), 0);
}

} // namespace
} // namespace tarn::test
