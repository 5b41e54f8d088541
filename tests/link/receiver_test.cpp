// The receiver's polls, driven one at a time with the fake clock.
#include "support/link_fixture.h"

namespace tarn::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

void TARN_DEVICE_CALLBACK recordConsole(const char *text) {
    consoleCalls().emplace_back(text);
}
void TARN_DEVICE_CALLBACK recordConsoleMarked(const char *text) {
    consoleCalls().emplace_back(std::string("B:") + text);
}

class ReceiverPolls : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        consoleCalls().clear();
        bridge.consoleWrite = &recordConsole;
        connect();
    }

    bool linkDropped() const {
        return bridge.portHandle == platform::INVALID_PORT &&
               bridge.storedResult == NUBO_DEV_ERR_LINK_LOST && bridge.storedType == 0 &&
               !bridge.waiting;
    }
};

Bytes text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

TEST_F(ReceiverPolls, SevenBytesWaitingCountAsActivityButAreNotRead) {
    fake::advanceTick(4000);
    sendAndPoll(Bytes(7, 0));
    fake::advanceTick(4000);
    receiver->poll();
    EXPECT_EQ(fake::bytesQueued(), 7u);
    EXPECT_NE(bridge.portHandle, platform::INVALID_PORT);
    // Bytes that merely stay in the queue are no sign of life: a device that stopped inside a
    // header is dropped once it has been silent for more than the limit.
    fake::advanceTick(5001 - 4000);
    receiver->poll();
    EXPECT_EQ(bridge.portHandle, platform::INVALID_PORT);
    EXPECT_EQ(bridge.storedResult, NUBO_DEV_ERR_LINK_LOST);
}

TEST_F(ReceiverPolls, BytesThatKeepArrivingKeepALinkWithAStuckHeaderAlive) {
    sendAndPoll(Bytes(3, 0));
    for (int round = 0; round < 4; ++round) {
        fake::advanceTick(4000);
        sendAndPoll(Bytes(1, 0)); // one more byte of a header every 4 s
        EXPECT_NE(bridge.portHandle, platform::INVALID_PORT);
    }
}

TEST_F(ReceiverPolls, ResponsesAreStoredAndOtherHeadersConsumed) {
    const struct {
        std::uint32_t type;
        bool stored;
    } cases[] = {{0, false}, {1, true},   {4, true},          {5, true},
                 {8, true},  {10, false}, {0xFFFFFFFF, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        bridge.storedResult = 0;
        bridge.storedType = 0;
        fake::deviceSends(header(0xABCD0000 + c.type, c.type));
        fake::deviceSends(header(77, 6)); // the next 8 bytes are a header of their own
        receiver->poll();
        EXPECT_EQ(fake::bytesQueued(), 8u);
        EXPECT_EQ(bridge.storedType, c.stored ? c.type : 0u);
        EXPECT_EQ(bridge.storedResult, c.stored ? 0xABCD0000 + c.type : 0u);
        receiver->poll();
        EXPECT_EQ(bridge.storedResult, 77u);
        EXPECT_EQ(bridge.storedType, 6u);
    }
}

TEST_F(ReceiverPolls, ConsoleOutputReachesTheCallbackOnceWithATerminator) {
    sendAndPoll(header(5, MSG_CONSOLE_OUTPUT));
    EXPECT_TRUE(consoleCalls().empty());
    fake::deviceSends(text("hello"));
    fake::deviceSends(header(1, 5));
    receiver->poll();
    // recordConsole reads up to the zero byte the receiver adds after the five.
    EXPECT_EQ(consoleCalls(), (std::vector<std::string>{"hello"}));
    EXPECT_EQ(fake::bytesQueued(), 8u);
    receiver->poll();
    EXPECT_EQ(bridge.storedType, 5u);

    sendAndPoll(header(0, MSG_CONSOLE_OUTPUT));
    receiver->poll();
    EXPECT_EQ(consoleCalls(), (std::vector<std::string>{"hello", ""}));
}

TEST_F(ReceiverPolls, WithoutACallbackThePayloadIsReadAndTheStreamStaysInStep) {
    bridge.consoleWrite = nullptr;
    sendAndPoll(header(3, MSG_CONSOLE_OUTPUT));
    fake::deviceSends(text("abc"));
    fake::deviceSends(header(42, 7));
    receiver->poll();
    receiver->poll();
    EXPECT_EQ(bridge.storedResult, 42u);
    EXPECT_EQ(bridge.storedType, 7u);
    EXPECT_EQ(fake::bytesQueued(), 0u);
}

TEST_F(ReceiverPolls, TheCallbackIsReadWhenThePayloadIsDelivered) {
    sendAndPoll(header(2, MSG_CONSOLE_OUTPUT));
    bridge.consoleWrite = &recordConsoleMarked;
    sendAndPoll(text("ok"));
    EXPECT_EQ(consoleCalls(), (std::vector<std::string>{"B:ok"}));
}

TEST_F(ReceiverPolls, APayloadLargerThanTheQueueIsReadInPiecesAndDeliveredWhole) {
    std::string big(3000, 'x');
    big[2999] = 'y';
    sendAndPoll(header(3000, MSG_CONSOLE_OUTPUT));
    for (std::size_t at = 0; at < 3000; at += 1000) {
        EXPECT_TRUE(consoleCalls().empty());
        sendAndPoll(text(big.substr(at, 1000)));
    }
    EXPECT_EQ(consoleCalls(), (std::vector<std::string>{big}));
}

TEST_F(ReceiverPolls, AConsoleLengthAbove1MiBDropsTheLink) {
    sendAndPoll(header(MAX_CONSOLE_PAYLOAD, MSG_CONSOLE_OUTPUT));
    EXPECT_NE(bridge.portHandle, platform::INVALID_PORT); // 1 MiB itself is a payload
    ASSERT_EQ(bridge.disconnect(), NUBO_DEV_OK);
    connect();
    bridge.waiting = true;
    sendAndPoll(header(MAX_CONSOLE_PAYLOAD + 1, MSG_CONSOLE_OUTPUT));
    EXPECT_TRUE(linkDropped());
    EXPECT_EQ(fake::closes(), 2);
}

TEST_F(ReceiverPolls, ANewLinkStartsWithAHeaderEvenOnTheSameHandleValue) {
    sendAndPoll(header(10, MSG_CONSOLE_OUTPUT));
    const platform::PortHandle old = bridge.portHandle;
    ASSERT_EQ(bridge.disconnect(), NUBO_DEV_OK);
    fake::setNextHandle(old);
    connect();
    ASSERT_EQ(bridge.portHandle, old);
    sendAndPoll(header(4, 5));
    EXPECT_EQ(bridge.storedType, 5u);
    EXPECT_EQ(bridge.storedResult, 4u);
    EXPECT_TRUE(consoleCalls().empty());
}

TEST_F(ReceiverPolls, TheWatchdogFiresAfterMoreThan5000MsOfSilence) {
    receiver->poll();
    fake::advanceTick(5000);
    receiver->poll();
    EXPECT_NE(bridge.portHandle, platform::INVALID_PORT);
    bridge.storedResult = 3;
    bridge.storedType = 6; // the watchdog runs whether or not a request waits
    fake::advanceTick(1);
    receiver->poll();
    EXPECT_TRUE(linkDropped());
    EXPECT_EQ(fake::closes(), 1);
    // Once: the receiver idles while no link is open, however long.
    fake::advanceTick(100000);
    receiver->poll();
    EXPECT_EQ(fake::closes(), 1);
    // The next link and request start clean.
    connect();
    device.result = 5;
    EXPECT_EQ(bridge.uninstall("app"), 5u);
}

TEST_F(ReceiverPolls, AWrappingTickDoesNotSetOffTheWatchdog) {
    fake::setTick(0xFFFFFF00u);
    sendAndPoll(Bytes(1, 0));
    fake::advanceTick(0x200);
    receiver->poll();
    EXPECT_NE(bridge.portHandle, platform::INVALID_PORT);
}

TEST_F(ReceiverPolls, AFailingQueueReadIsSilenceAndReadsNothing) {
    fake::deviceSends(header(1, 5));
    fake::failBytesWaiting(true);
    receiver->poll();
    EXPECT_EQ(fake::bytesQueued(), 8u);
    fake::advanceTick(5001);
    receiver->poll();
    EXPECT_TRUE(linkDropped());
}

void TARN_DEVICE_CALLBACK slowConsole(const char * /*text*/) {
    fake::advanceTick(5001);
}

TEST_F(ReceiverPolls, ACallbackRunningLongerThan5000MsDropsTheLinkInTheSamePoll) {
    bridge.consoleWrite = &slowConsole;
    sendAndPoll(header(1, MSG_CONSOLE_OUTPUT));
    sendAndPoll(text("z"));
    EXPECT_TRUE(linkDropped());
}

DeviceBridge *relinkingBridge = nullptr;

// Runs past the silence limit while the host's thread closes the link and opens another.
void TARN_DEVICE_CALLBACK slowConsoleWhileTheHostRelinks(const char * /*text*/) {
    fake::advanceTick(5001);
    relinkingBridge->disconnect();
    const DeviceId id = idAt(0);
    relinkingBridge->connect(&id);
}

TEST_F(ReceiverPolls, ALinkOpenedWhileTheCallbackRunsIsNotDroppedForTheOldLinksSilence) {
    relinkingBridge = &bridge;
    bridge.consoleWrite = &slowConsoleWhileTheHostRelinks;
    sendAndPoll(header(1, MSG_CONSOLE_OUTPUT));
    bridge.storedResult = 3;
    bridge.storedType = 6;
    sendAndPoll(text("z"));
    EXPECT_NE(bridge.portHandle, platform::INVALID_PORT);
    EXPECT_EQ(fake::closes(), 1);
    EXPECT_EQ(bridge.storedType, 6u);
    // The new link's own silence still counts, from the poll that first sees it.
    receiver->poll();
    fake::advanceTick(5001);
    receiver->poll();
    EXPECT_TRUE(linkDropped());
}

TEST_F(ReceiverPolls, AFailedPayloadReadDropsThePayloadAndReturnsToHeaders) {
    sendAndPoll(header(4, MSG_CONSOLE_OUTPUT));
    fake::scriptReads({fake::Outcome::RejectedAtOnce});
    ::testing::internal::CaptureStdout();
    sendAndPoll(text("lost"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error. ReadFile \n");
    receiver->poll(); // "lost" is still queued; it is read as a header only once 8 bytes wait
    sendAndPoll(text("abcd"));
    EXPECT_TRUE(consoleCalls().empty());
    EXPECT_EQ(bridge.storedType, 0u); // type "abcd" is not a response
}

} // namespace
} // namespace tarn::test
