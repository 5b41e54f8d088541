// The receiver's polls, driven one at a time with the fake clock.
#include "support/link_fixture.h"
#include "support/stdout_capture.h"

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
               bridge.storedResponse.load().result == NUBO_DEV_ERR_LINK_LOST &&
               bridge.storedResponse.load().type == 0 && !bridge.waiting;
    }
};

Bytes text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

TEST_F(ReceiverPolls, SevenBytesAreReadAndKeptAndCountAsActivityOnce) {
    fake::advanceTick(4000);
    sendAndPoll(Bytes(7, 0));
    fake::advanceTick(4000);
    receiver->poll();
    EXPECT_EQ(fake::bytesQueued(), 0u); // taken with the poll's one read, kept for the next
    EXPECT_NE(bridge.portHandle, platform::INVALID_PORT);
    // Part of a header is no sign of life once read: a device that stopped inside a header is
    // dropped once it has been silent for more than the limit.
    fake::advanceTick(5001 - 4000);
    receiver->poll();
    EXPECT_EQ(bridge.portHandle, platform::INVALID_PORT);
    EXPECT_EQ(bridge.storedResponse.load().result, NUBO_DEV_ERR_LINK_LOST);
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
        bridge.storedResponse = StoredResponse{0, 0};
        sendAndPoll(header(0xABCD0000 + c.type, c.type));
        const StoredResponse expected =
            c.stored ? StoredResponse{0xABCD0000 + c.type, c.type} : StoredResponse{0, 0};
        EXPECT_EQ(bridge.storedResponse.load(), expected);
        // The next 8 bytes are a header of their own, read in the same poll.
        fake::deviceSends(header(0xABCD0000 + c.type, c.type));
        sendAndPoll(header(77, 6));
        EXPECT_EQ(fake::bytesQueued(), 0u);
        EXPECT_EQ(bridge.storedResponse.load(), (StoredResponse{77, 6}));
    }
}

TEST_F(ReceiverPolls, ConsoleOutputReachesTheCallbackOnceWithATerminator) {
    sendAndPoll(header(5, MSG_CONSOLE_OUTPUT));
    EXPECT_TRUE(consoleCalls().empty());
    fake::deviceSends(text("hello"));
    sendAndPoll(header(1, 5));
    // recordConsole reads up to the zero byte the receiver adds after the five.
    EXPECT_EQ(consoleCalls(), (std::vector<std::string>{"hello"}));
    EXPECT_EQ(bridge.storedResponse.load(), (StoredResponse{1, 5}));

    sendAndPoll(header(0, MSG_CONSOLE_OUTPUT));
    EXPECT_EQ(consoleCalls(), (std::vector<std::string>{"hello", ""}));
}

TEST_F(ReceiverPolls, WithoutACallbackThePayloadIsReadAndTheStreamStaysInStep) {
    bridge.consoleWrite = nullptr;
    sendAndPoll(header(3, MSG_CONSOLE_OUTPUT));
    fake::deviceSends(text("abc"));
    fake::deviceSends(header(42, 7));
    receiver->poll();
    receiver->poll();
    EXPECT_EQ(bridge.storedResponse.load().result, 42u);
    EXPECT_EQ(bridge.storedResponse.load().type, 7u);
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
    EXPECT_EQ(bridge.storedResponse.load().type, 5u);
    EXPECT_EQ(bridge.storedResponse.load().result, 4u);
    EXPECT_TRUE(consoleCalls().empty());
}

TEST_F(ReceiverPolls, TheWatchdogFiresAfterMoreThan5000MsOfSilence) {
    receiver->poll();
    fake::advanceTick(5000);
    receiver->poll();
    EXPECT_NE(bridge.portHandle, platform::INVALID_PORT);
    bridge.storedResponse =
        tarn::StoredResponse{3, 6}; // the watchdog runs whether or not a request waits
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
    fake::failInputWaiting(true);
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
    bridge.storedResponse = tarn::StoredResponse{3, 6};
    sendAndPoll(text("z"));
    EXPECT_NE(bridge.portHandle, platform::INVALID_PORT);
    EXPECT_EQ(fake::closes(), 1);
    EXPECT_EQ(bridge.storedResponse.load().type, 6u);
    // The new link's own silence still counts, from the poll that first sees it.
    receiver->poll();
    fake::advanceTick(5001);
    receiver->poll();
    EXPECT_TRUE(linkDropped());
}

TEST_F(ReceiverPolls, AFailedPayloadReadDropsThePayloadAndReturnsToHeaders) {
    sendAndPoll(header(4, MSG_CONSOLE_OUTPUT));
    fake::scriptReads({fake::Outcome::RejectedAtOnce});
    tarn::test::StdoutCapture capture;
    sendAndPoll(text("lost"));
    EXPECT_EQ(capture.take(), "Error. ReadFile \n");
    receiver->poll(); // "lost" is still queued; it is read as a header only once 8 bytes wait
    sendAndPoll(text("abcd"));
    EXPECT_TRUE(consoleCalls().empty());
    EXPECT_EQ(bridge.storedResponse.load().type, 0u); // type "abcd" is not a response
}

DeviceBridge *observedBridge = nullptr;

// Records each payload with the response stored when it arrived, to show the order of handling.
void TARN_DEVICE_CALLBACK recordConsoleAndResponse(const char *text) {
    consoleCalls().emplace_back(std::string(text) + "@" +
                                std::to_string(observedBridge->storedResponse.load().result));
}

TEST_F(ReceiverPolls, ABacklogOfResponsesAndConsoleMessagesIsHandledInOrderInOnePoll) {
    observedBridge = &bridge;
    bridge.consoleWrite = &recordConsoleAndResponse;
    Bytes backlog = header(1, MSG_CONSOLE_OUTPUT);
    backlog.push_back('a');
    for (const Bytes &frame :
         {header(7, 6), header(2, MSG_CONSOLE_OUTPUT), text("bc"), header(0, 0), header(9, 8),
          header(0, MSG_CONSOLE_OUTPUT), header(3, MSG_CONSOLE_OUTPUT), text("d")}) {
        backlog.insert(backlog.end(), frame.begin(), frame.end());
    }
    sendAndPoll(backlog);
    EXPECT_EQ(consoleCalls(), (std::vector<std::string>{"a@0", "bc@7", "@9"}));
    EXPECT_EQ(bridge.storedResponse.load(), (StoredResponse{9, 8}));
    // The last message waits for the rest of its payload, then goes on its own.
    EXPECT_EQ(fake::bytesQueued(), 0u);
    sendAndPoll(text("ef"));
    EXPECT_EQ(consoleCalls().back(), "def@9");
}

TEST_F(ReceiverPolls, APollReportsWhetherItTookAnything) {
    EXPECT_FALSE(receiver->poll());
    fake::deviceSends(Bytes(7, 0));
    EXPECT_TRUE(receiver->poll()); // part of a header, read and kept
    EXPECT_FALSE(receiver->poll());
    fake::deviceSends(Bytes(1, 0));
    EXPECT_TRUE(receiver->poll());
    EXPECT_FALSE(receiver->poll());
}

void TARN_DEVICE_CALLBACK fourSecondConsole(const char * /*text*/) {
    fake::advanceTick(4000);
}

TEST_F(ReceiverPolls, ConsumingABacklogCountsAsActivity) {
    // Three messages waiting behind a callback that takes 4 s each: every read counts, so the
    // 12 s of callbacks are no silence; only the time since the last read is.
    bridge.consoleWrite = &fourSecondConsole;
    Bytes backlog;
    for (int i = 0; i < 3; ++i) {
        const Bytes frame = header(1, MSG_CONSOLE_OUTPUT);
        backlog.insert(backlog.end(), frame.begin(), frame.end());
        backlog.push_back('x');
    }
    sendAndPoll(backlog);
    EXPECT_NE(bridge.portHandle, platform::INVALID_PORT);
    fake::advanceTick(1001);
    receiver->poll();
    EXPECT_TRUE(linkDropped());
}

TEST_F(ReceiverPolls, APortTheSystemReportsGoneDropsTheLinkInThatPoll) {
    const struct {
        const char *what;
        bool queryFails;
        std::uint32_t code;
        bool dropped;
    } cases[] = {
        {"queue query: port gone", true, fake::PORT_GONE_CODE, true},
        {"read: port gone", false, fake::PORT_GONE_CODE, true},
        {"queue query: other failure", true, 31, false},
        {"read: other failure", false, 31, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bridge.waiting = true;
        if (c.queryFails) {
            fake::failInputWaiting(true, c.code);
        } else {
            fake::setRejectCode(c.code);
            fake::scriptReads({fake::Outcome::RejectedAtOnce});
        }
        tarn::test::StdoutCapture capture;
        sendAndPoll(header(1, 5));
        capture.take();
        EXPECT_EQ(linkDropped(), c.dropped);
        fake::failInputWaiting(false);
        fake::setRejectCode(31);
        if (!c.dropped) {
            // Any other failure keeps the silence rule.
            fake::failInputWaiting(c.queryFails, c.code);
            receiver->poll();
            fake::advanceTick(5001);
            receiver->poll();
            EXPECT_TRUE(linkDropped());
            fake::failInputWaiting(false);
        }
        fake::resetSerial(); // the next case starts on an empty port
        connect();
    }
}

} // namespace
} // namespace tarn::test
