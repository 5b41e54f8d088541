// A request waiting on the host's thread while the receiver polls on another: the test thread
// plays the receiver (polls by hand) and the device.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/link_fixture.h"
#include "support/time_limit.h"

namespace tarn::test {
namespace {

using fake::Outcome;

class TwoThreads : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        device.answers = false;
        connect();
    }

    // Runs a request on a host thread and returns once it waits for its response.
    template <typename Request> std::future<std::uint32_t> startWaiting(Request request) {
        std::future<std::uint32_t> result = startRequest(request);
        EXPECT_TRUE(waitUntil([this] { return bridge.waiting.load(); }, HANG_LIMIT))
            << "the request never began to wait";
        return result;
    }

    static bool finished(const std::future<std::uint32_t> &result) {
        return result.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready;
    }
};

TEST_F(TwoThreads, OnlyAResponseOfTheRequestsTypeEndsTheWait) {
    auto result = startWaiting([this] { return bridge.uninstall("app"); });
    for (const std::uint32_t other : {1u, 4u, 5u}) {
        sendAndPoll(header(other, other));
        EXPECT_EQ(bridge.storedType, other);
        EXPECT_FALSE(finished(result));
    }
    sendAndPoll(header(0x80010001, MSG_UNINSTALL));
    EXPECT_EQ(resultWithin(result, HANG_LIMIT), 0x80010001u);
}

TEST_F(TwoThreads, TheWatchdogEndsAWaitingRequestWithLinkLost) {
    auto result = startWaiting([this] { return bridge.kill(); });
    receiver->poll();
    fake::advanceTick(5001);
    receiver->poll();
    EXPECT_EQ(resultWithin(result, HANG_LIMIT), NUBO_DEV_ERR_LINK_LOST);
    EXPECT_EQ(bridge.kill(), NUBO_DEV_ERR_NOT_CONNECTED);
    EXPECT_EQ(bridge.disconnect(), NUBO_DEV_ERR_NOT_CONNECTED);
    connect();
}

TEST_F(TwoThreads, ADropDuringAnUploadEndsTheWriteAndTheRequest) {
    // The device stops taking bytes mid-upload; the watchdog closes the link under the write.
    fake::scriptWrites(
        {Outcome::CompletesAtOnce, Outcome::CompletesAtOnce, Outcome::PendingUntilCancelled});
    const std::string path = ::testing::TempDir() + "tarn_link_upload.zip";
    {
        std::FILE *file = std::fopen(path.c_str(), "wb");
        std::fputs("0123456789", file);
        std::fclose(file);
    }
    ::testing::internal::CaptureStdout();
    auto result = startRequest([&] { return bridge.install(path.c_str(), "app"); });
    EXPECT_TRUE(waitUntil([] { return fake::transfersWaiting() > 0; }, HANG_LIMIT));
    receiver->poll();
    fake::advanceTick(5001);
    receiver->poll();
    EXPECT_EQ(resultWithin(result, HANG_LIMIT), NUBO_DEV_ERR_LINK_LOST);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Error. WriteFile - GetOverlappedResult \n");
    EXPECT_EQ(fake::closes(), 1);
    EXPECT_EQ(fake::usesAfterClose(), 0);
    std::remove(path.c_str());
}

TEST_F(TwoThreads, ADisconnectDuringAPollClosesOnlyOnceTheReceiverLetsGo) {
    std::thread host;
    fake::onBytesWaiting([&] {
        fake::onBytesWaiting(nullptr);
        host = std::thread([this] { EXPECT_EQ(bridge.disconnect(), NUBO_DEV_OK); });
        ASSERT_TRUE(
            waitUntil([this] { return bridge.portHandle == platform::INVALID_PORT; }, HANG_LIMIT));
        fake::deviceSends(header(1, 5));
    });
    ::testing::internal::CaptureStdout();
    receiver->poll();
    host.join();
    // The read saw the closed link and failed at once instead of touching the old handle.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error. ReadFile \n");
    EXPECT_EQ(fake::closes(), 1);
    EXPECT_GE(fake::cancels(), 1);
    EXPECT_EQ(fake::usesAfterClose(), 0);
    EXPECT_EQ(bridge.storedType, 0u);
}

TEST_F(TwoThreads, ConnectAndDisconnectRacingThePollsNeverUseAClosedPort) {
    std::atomic<bool> done{false};
    ::testing::internal::CaptureStdout(); // reads on a link that just changed fail, and say so
    std::thread host([&] {
        const DeviceId id = idAt(0);
        for (int i = 0; i < 300; ++i) {
            bridge.disconnect();
            bridge.connect(&id);
            const std::uint8_t byte = 0;
            bridge.writePort(&byte, 1);
        }
        done = true;
    });
    while (!done) {
        fake::deviceSends(header(0, 0));
        receiver->poll();
    }
    host.join();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(fake::usesAfterClose(), 0);
}

} // namespace
} // namespace tarn::test
