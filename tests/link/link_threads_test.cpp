// A request waiting on the host's thread while the receiver polls on another: the test thread
// plays the receiver (polls by hand) and the device.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/environment.h"
#include "support/link_fixture.h"
#include "support/stdout_capture.h"
#include "support/time_limit.h"

namespace tarn::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using fake::Outcome;

class TwoThreads : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        device.answers = false;
        connect();
        // The test thread is the receiver: the host's thread only raises the wakeup.
        fake::onWakeup(nullptr);
    }

    // Runs a request on a host thread and returns once it waits for its response (polling
    // meanwhile, which makes the mark the request waits for after its header).
    template <typename Request> std::future<std::uint32_t> startWaiting(Request request) {
        std::future<std::uint32_t> result = startRequest(request);
        EXPECT_TRUE(waitUntil(
            [this] {
                receiver->poll();
                // Past its mark (the flag alone may still be set from the request before).
                return bridge.awaitedType != 0 && bridge.waiting;
            },
            HANG_LIMIT))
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
        EXPECT_EQ(bridge.storedResponse.load().type, other);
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
    tarn::test::StdoutCapture capture;
    auto result = startRequest([&] { return bridge.install(path.c_str(), "app"); });
    EXPECT_TRUE(waitUntil(
        [this] {
            receiver->poll(); // the mark after the header
            return fake::transfersWaiting() > 0;
        },
        HANG_LIMIT));
    fake::advanceTick(5001);
    receiver->poll();
    EXPECT_EQ(resultWithin(result, HANG_LIMIT), NUBO_DEV_ERR_LINK_LOST);
    // The library cancelled the write itself: nothing to report.
    EXPECT_EQ(capture.take(), "");
    EXPECT_EQ(fake::closes(), 1);
    EXPECT_EQ(fake::usesAfterClose(), 0);
    std::remove(path.c_str());
}

TEST_F(TwoThreads, ADisconnectDuringAPollClosesOnlyOnceTheReceiverLetsGo) {
    std::thread host;
    fake::onInputWaiting([&] {
        fake::onInputWaiting(nullptr);
        host = std::thread([this] { EXPECT_EQ(bridge.disconnect(), NUBO_DEV_OK); });
        ASSERT_TRUE(
            waitUntil([this] { return bridge.portHandle == platform::INVALID_PORT; }, HANG_LIMIT));
        fake::deviceSends(header(1, 5));
    });
    tarn::test::StdoutCapture capture;
    receiver->poll();
    host.join();
    // The poll saw the closed link before reading and left the old handle alone.
    EXPECT_EQ(capture.take(), "");
    EXPECT_EQ(fake::closes(), 1);
    EXPECT_EQ(fake::usesAfterClose(), 0);
    EXPECT_EQ(fake::bytesQueued(), 8u);
    EXPECT_EQ(bridge.storedResponse.load().type, 0u);
}

TEST_F(TwoThreads, ConnectAndDisconnectRacingThePollsNeverUseAClosedPort) {
    std::atomic<bool> done{false};
    // Reads on a link that just changed fail; the library closed it, so they say nothing.
    tarn::test::StdoutCapture capture;
    std::thread host([&] {
        const DeviceId id = idAt(0);
        for (int i = 0; i < 300; ++i) {
            bridge.disconnect();
            bridge.connect(&id);
            const std::uint8_t byte = 0;
            link::writePort(bridge, currentLink(bridge.portHandle, bridge.linkGuard),
                            link::WriteRecord{}, &byte, 1);
        }
        done = true;
    });
    while (!done) {
        fake::deviceSends(header(0, 0));
        receiver->poll();
    }
    host.join();
    EXPECT_EQ(capture.take(), "");
    EXPECT_EQ(fake::usesAfterClose(), 0);
}

TEST_F(TwoThreads, AResponseBehindABacklogIsReturnedByThePollThatReadsIt) {
    const struct {
        const char *what;
        std::uint32_t before; // frames the device sent ahead of the answer
        std::uint32_t type;
    } cases[] = {{"a burst of console output", 500, MSG_CONSOLE_OUTPUT},
                 {"a thousand headers of no meaning", 1000, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto result = startWaiting([this] { return bridge.kill(); });
        Bytes backlog;
        for (std::uint32_t i = 0; i < c.before; ++i) {
            const Bytes frame = header(c.type == MSG_CONSOLE_OUTPUT ? 2 : i, c.type);
            backlog.insert(backlog.end(), frame.begin(), frame.end());
            if (c.type == MSG_CONSOLE_OUTPUT) {
                backlog.insert(backlog.end(), {'o', 'k'});
            }
        }
        const Bytes answer = header(0x2A, MSG_KILL);
        backlog.insert(backlog.end(), answer.begin(), answer.end());
        sendAndPoll(backlog);
        // Then nothing more: the answer is already in, so silence cannot turn it into a loss.
        fake::advanceTick(SILENCE_LIMIT_MS + 20);
        receiver->poll();
        EXPECT_EQ(result.get(), 0x2Au);
        EXPECT_EQ(fake::bytesQueued(), 0u);
        connect();
    }
}

TEST_F(TwoThreads, AResponseFollowedAtOnceByAnotherTypeGivesTheWaitItsOwnResult) {
    auto result = startWaiting([this] { return bridge.kill(); });
    Bytes responses = header(11, MSG_KILL);
    const Bytes stray = header(22, MSG_UNINSTALL);
    responses.insert(responses.end(), stray.begin(), stray.end());
    sendAndPoll(responses);
    EXPECT_EQ(result.get(), 11u);
    // The second is read once the wait has taken the first.
    receiver->poll();
    EXPECT_EQ(bridge.storedResponse.load(), (StoredResponse{22, MSG_UNINSTALL}));
}

DeviceBridge *callbackBridge = nullptr;
std::vector<std::uint32_t> resultsInCallback;

void TARN_DEVICE_CALLBACK requestInsideTheCallback(const char * /*text*/) {
    resultsInCallback = {callbackBridge->kill(), callbackBridge->uninstall("app"),
                         callbackBridge->launch("app", 0, 0, 1, ""),
                         callbackBridge->install("/nonexistent.zip", "app")};
}

TEST_F(TwoThreads, ARequestFromInsideTheCallbackIsRefusedAtOnce) {
    callbackBridge = &bridge;
    bridge.consoleWrite = &requestInsideTheCallback;
    Bytes message = header(1, MSG_CONSOLE_OUTPUT);
    message.push_back('!');
    sendAndPoll(message);
    EXPECT_EQ(resultsInCallback, std::vector<std::uint32_t>(4, NUBO_DEV_ERR_IN_CALLBACK));
    EXPECT_TRUE(fake::writes().empty());
    // The link is as it was: the host's own requests still go through.
    bridge.consoleWrite = nullptr;
    auto result = startWaiting([this] { return bridge.kill(); });
    sendAndPoll(header(0, MSG_KILL));
    EXPECT_EQ(result.get(), 0u);
    EXPECT_EQ(u32At(fake::writes().front(), 0), 1u); // the refused ones took no number
}

TEST_F(TwoThreads, AResponseSentBeforeTheRequestsHeaderNeverAnswersIt) {
    // Sent before the request: an answer to no request of the link's, of the very type it awaits.
    fake::deviceSends(header(0x99, MSG_UNINSTALL));
    auto result = startWaiting([this] { return bridge.uninstall("app"); });
    receiver->poll();
    EXPECT_EQ(bridge.storedResponse.load().type, 0u);
    sendAndPoll(header(0x55, MSG_UNINSTALL));
    EXPECT_EQ(resultWithin(result, HANG_LIMIT), 0x55u);
}

DeviceBridge *closingBridge = nullptr;
DeviceId closingId{};
bool reopening = false;

void TARN_DEVICE_CALLBACK closeInsideTheCallback(const char * /*text*/) {
    closingBridge->disconnect();
    if (reopening) {
        closingBridge->connect(&closingId);
    }
}

TEST_F(TwoThreads, ARequestWhoseLinkTheCallbackClosesOrReplacesEndsAtOnce) {
    closingBridge = &bridge;
    closingId = idAt(0);
    for (const bool reopen : {false, true}) {
        SCOPED_TRACE(reopen ? "reopened" : "closed");
        reopening = reopen;
        bridge.consoleWrite = &closeInsideTheCallback;
        auto result = startWaiting([this] { return bridge.kill(); });
        Bytes message = header(1, MSG_CONSOLE_OUTPUT);
        message.push_back('!');
        sendAndPoll(message);
        // Its answer can no longer come: the request that went out on the closed link ends.
        EXPECT_EQ(resultWithin(result, HANG_LIMIT), NUBO_DEV_ERR_LINK_LOST);
        EXPECT_EQ(bridge.portHandle != platform::INVALID_PORT, reopen);
        bridge.consoleWrite = nullptr;
        if (!reopen) {
            connect();
        }
    }
}

std::atomic<bool> slowCallbackRunning{false};
std::atomic<bool> slowCallbackReleased{false};
std::atomic<bool> slowCallbackReturned{false};

void TARN_DEVICE_CALLBACK slowCallback(const char * /*text*/) {
    slowCallbackRunning = true;
    while (!slowCallbackReleased) {
        std::this_thread::yield();
    }
    slowCallbackReturned = true;
}

void TARN_DEVICE_CALLBACK replaceInsideTheCallback(const char * /*text*/) {
    closingBridge->setConsoleWrite(nullptr); // its own call is running: returns at once
}

TEST_F(TwoThreads, ReplacingTheCallbackReturnsOnceARunningCallHasReturned) {
    slowCallbackRunning = slowCallbackReleased = slowCallbackReturned = false;
    bridge.consoleWrite = &slowCallback;
    Bytes message = header(1, MSG_CONSOLE_OUTPUT);
    message.push_back('!');
    fake::deviceSends(message);
    std::thread receiverThread([this] { receiver->poll(); });
    ASSERT_TRUE(waitUntil([] { return slowCallbackRunning.load(); }, HANG_LIMIT));
    auto replaced = startRequest([this] {
        bridge.setConsoleWrite(nullptr);
        return static_cast<std::uint32_t>(slowCallbackReturned.load());
    });
    EXPECT_FALSE(finished(replaced));
    slowCallbackReleased = true;
    EXPECT_EQ(resultWithin(replaced, HANG_LIMIT), 1u); // the old callback had returned
    receiverThread.join();

    closingBridge = &bridge;
    bridge.consoleWrite = &replaceInsideTheCallback;
    auto poll = startRequest([this, message] {
        sendAndPoll(message);
        return 0u;
    });
    EXPECT_EQ(resultWithin(poll, HANG_LIMIT), 0u);
    EXPECT_EQ(bridge.consoleWrite.load(), nullptr);
}

TEST_F(TwoThreads, TwoThreadsPublishingAndClosingThePortNeverLeaveItUnclosable) {
    // Two host threads (more than the one the exports allow) share the host's hazard slot; as
    // each clears it after its use, no slot is left naming a port and no close spins for ever.
    auto publishAndClose = [this] {
        const DeviceId id = idAt(0);
        const std::uint8_t byte = 0;
        for (int i = 0; i < 2000; ++i) {
            bridge.connect(&id);
            link::writePort(bridge, currentLink(bridge.portHandle, bridge.linkGuard),
                            link::WriteRecord{}, &byte, 1);
            bridge.disconnect();
        }
        return 0u;
    };
    fake::onWrite(nullptr);            // the scripted device reads one host thread's stream
    tarn::test::StdoutCapture capture; // writes on a link the other thread closed say so
    auto first = startRequest(publishAndClose);
    auto second = startRequest(publishAndClose);
    EXPECT_EQ(resultWithin(first, HANG_LIMIT), 0u);
    EXPECT_EQ(resultWithin(second, HANG_LIMIT), 0u);
    capture.take();
    bridge.disconnect();
    EXPECT_EQ(fake::opens(), fake::closes());
    EXPECT_EQ(bridge.linkGuard.hostHazard.load(), platform::INVALID_PORT);
}

TEST_F(TwoThreads, TwoConnectsAtOnceOpenOneLink) {
    ASSERT_EQ(bridge.disconnect(), NUBO_DEV_OK);
    const DeviceId id = idAt(0);
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> ready{0};
        auto connectTogether = [&] {
            ++ready;
            while (ready < 2) {
                std::this_thread::yield();
            }
            return bridge.connect(&id);
        };
        auto other = std::async(std::launch::async, connectTogether);
        const std::uint32_t mine = connectTogether();
        const std::uint32_t theirs = other.get();
        ASSERT_EQ(std::min(mine, theirs), 1u);
        ASSERT_EQ(std::max(mine, theirs), NUBO_DEV_ERR_ALREADY_CONNECTED);
        ASSERT_EQ(fake::opens() - fake::closes(), 1); // the loser's own port is closed
        ASSERT_EQ(bridge.disconnect(), NUBO_DEV_OK);
        ASSERT_EQ(fake::opens(), fake::closes());
    }
    connect();
    EXPECT_EQ(bridge.disconnect(), NUBO_DEV_OK);
    EXPECT_EQ(fake::usesAfterClose(), 0);
}

// The answer limit counts from the request's last byte. Run out, it ends the request and its
// link, so an answer that comes after all cannot complete the next request; an answer within it
// is returned as ever.
TEST_F(TwoThreads, TheAnswerLimitEndsAnUnansweredRequestAndItsLink) {
    bridge.answerLimitMs = 200;
    auto unanswered = startWaiting([this] { return bridge.kill(); });
    fake::advanceTick(199);
    EXPECT_FALSE(finished(unanswered));
    fake::advanceTick(1);
    EXPECT_EQ(resultWithin(unanswered, HANG_LIMIT), NUBO_DEV_ERR_LINK_LOST);
    EXPECT_TRUE(bridge.answerLimitReached);
    EXPECT_EQ(bridge.kill(), NUBO_DEV_ERR_NOT_CONNECTED);

    connect();
    auto answered = startWaiting([this] { return bridge.kill(); });
    fake::advanceTick(150);
    sendAndPoll(header(7, MSG_KILL));
    EXPECT_EQ(resultWithin(answered, HANG_LIMIT), 7u);
    EXPECT_FALSE(bridge.answerLimitReached);
}

TEST(AnswerLimit, TheEnvironmentGivesAPlainNumberOfMillisecondsOrNone) {
    const struct {
        const char *text;
        std::uint32_t limit;
    } cases[] = {{"1500", 1500},
                 {"999999999", 999999999},
                 {"1000000000", 0},
                 {"0", 0},
                 {"015", 0},
                 {"+5", 0},
                 {" 5", 0},
                 {"5s", 0},
                 {"", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        setVariable("TARN_ANSWER_TIMEOUT_MS", c.text);
        EXPECT_EQ(answerLimitFromEnvironment(), c.limit);
    }
    setVariable("TARN_ANSWER_TIMEOUT_MS", "");
}

} // namespace
} // namespace tarn::test
