// Connecting, disconnecting and the two transfers with their diagnostics.
#include "platform/serial.h"
#include "support/link_fixture.h"
#include "support/stdout_capture.h"

namespace tarn::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using fake::Outcome;

class SerialLink : public LinkTest {
protected:
    // readRecord starts null and is filled through readPort, so a test that reads nothing has no
    // transfer to destroy.
    ~SerialLink() override {
        if (readRecord != nullptr) {
            platform::destroyTransfer(readRecord);
        }
    }
    // Takes a new record and whatever link is current at the call. It does not check for an open
    // link, so tests can also see how writePort itself behaves without one.
    bool write(const void *buffer, std::uint32_t length) {
        const link::WriteRecord record;
        return link::writePort(bridge, currentLink(bridge.portHandle, bridge.linkGuard), record,
                               buffer, length);
    }
    // Through a record of its own, as the receiver reads.
    bool read(void *buffer, std::uint32_t length) {
        // The failure code is dropped here; the tests judge a read by its return value and the
        // printed text.
        std::uint32_t failure = 0;
        return link::readPort(bridge, readRecord, bridge.portHandle, buffer, length, failure);
    }

    platform::Transfer *readRecord = nullptr;
};

TEST_F(SerialLink, ConnectBeforeAnyListingFindsNoDevice) {
    // A bridge of its own, because the fixture's bridge already lists a device in its first slot.
    DeviceBridge fresh;
    const DeviceId zero{};
    EXPECT_EQ(fresh.connect(&zero), NUBO_DEV_ERR_NO_DEVICE);
    EXPECT_EQ(fake::opens(), 0);
}

TEST_F(SerialLink, ConnectOpensTheFirstPresentSlotWithThatIdAndRaisesDtr) {
    // Slots are filled out of order and id 4 is held by slots 2 and 5, so the result shows that
    // the lowest slot wins, not the one filled first. connect returns the slot index plus one:
    // slot 2 gives 3.
    present(7, idAt(9), "COM12");
    present(2, idAt(4), "COM5");
    present(5, idAt(4), "COM6");
    const struct {
        DeviceId id;
        std::uint32_t slot;
        const char *path;
    } cases[] = {{idAt(0), 1, "COM3"}, {idAt(9), 8, "COM12"}, {idAt(4), 3, "COM5"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(bridge.connect(&c.id), c.slot);
        EXPECT_EQ(fake::lastOpenedPath(), c.path);
        EXPECT_NE(bridge.portHandle, platform::INVALID_PORT);
        // The link must be closed before the next case, as a connect on an open link is refused.
        EXPECT_EQ(bridge.disconnect(), NUBO_DEV_OK);
    }
    EXPECT_EQ(fake::dtrRaises(), 3);
}

TEST_F(SerialLink, AnIdDifferingInByte0OrHeldOnlyByAnEmptySlotDoesNotMatch) {
    DeviceId id = idAt(0);
    id.bytes[0] = 1;
    EXPECT_EQ(bridge.connect(&id), NUBO_DEV_ERR_NO_DEVICE);
    bridge.slots[3].deviceId = idAt(6); // status stays empty
    const DeviceId six = idAt(6);
    EXPECT_EQ(bridge.connect(&six), NUBO_DEV_ERR_NO_DEVICE);
    EXPECT_EQ(fake::opens(), 0);
}

TEST_F(SerialLink, ASecondConnectWhileOpenChangesNothing) {
    connect();
    const platform::PortHandle first = bridge.portHandle;
    const DeviceId other = idAt(0);
    EXPECT_EQ(bridge.connect(&other), NUBO_DEV_ERR_ALREADY_CONNECTED);
    // The same handle and a single open show that the refusal comes before a port is touched.
    EXPECT_EQ(bridge.portHandle, first);
    EXPECT_EQ(fake::opens(), 1);
}

TEST_F(SerialLink, APortThatCannotBeOpenedLeavesTheLinkClosed) {
    fake::refuseOpens(true);
    const DeviceId id = idAt(0);
    // A port that will not open gives the same code as an id that is not listed.
    EXPECT_EQ(bridge.connect(&id), NUBO_DEV_ERR_NO_DEVICE);
    EXPECT_EQ(bridge.portHandle, platform::INVALID_PORT);
    EXPECT_EQ(bridge.disconnect(), NUBO_DEV_ERR_NOT_CONNECTED);
    fake::refuseOpens(false);
    // The failed attempt leaves nothing behind that would block the next one on the same bridge.
    EXPECT_EQ(bridge.connect(&id), 1u);
}

TEST_F(SerialLink, DisconnectClosesOnceThenReportsNotConnected) {
    connect();
    EXPECT_EQ(bridge.disconnect(), NUBO_DEV_OK);
    EXPECT_EQ(bridge.disconnect(), NUBO_DEV_ERR_NOT_CONNECTED);
    EXPECT_EQ(fake::closes(), 1);
    EXPECT_EQ(bridge.portHandle, platform::INVALID_PORT);
}

TEST_F(SerialLink, EachTransferOutcomeGivesItsResultAndDiagnostic) {
    connect();
    const struct {
        Outcome outcome;
        bool succeeds;
        const char *writeMessage;
        const char *readMessage;
    } cases[] = {
        {Outcome::CompletesAtOnce, true, "", ""},
        {Outcome::PendingThenSucceeds, true, "", ""},
        {Outcome::RejectedAtOnce, false, "Error. WriteFile : 1f \n", "Error. ReadFile \n"},
        {Outcome::PendingThenFails, false, "Error. WriteFile - GetOverlappedResult \n",
         "Error. ReadFile - GetOverlappedResult \n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.writeMessage);
        fake::clearWrites();
        fake::scriptWrites({c.outcome});
        fake::scriptReads({c.outcome});
        fake::deviceSends({1, 2, 3});
        tarn::test::StdoutCapture capture;
        auto *bytes = new std::uint8_t[4]{9, 8, 7, 6};
        EXPECT_EQ(write(bytes, 4), c.succeeds);
        delete[] bytes; // the platform is done with the buffer once the call returns
        std::uint8_t got[3] = {};
        EXPECT_EQ(read(got, 3), c.succeeds);
        EXPECT_EQ(capture.take(), std::string(c.writeMessage) + c.readMessage);
        if (c.succeeds) {
            EXPECT_EQ(fake::writes(), (std::vector<Bytes>{{9, 8, 7, 6}}));
            EXPECT_EQ(Bytes(got, got + 3), (Bytes{1, 2, 3}));
        }
        while (fake::bytesQueued() > 0) {
            std::uint8_t drop = 0;
            read(&drop, 1);
        }
    }
}

TEST_F(SerialLink, ATransferWithNoLinkOpenFailsAtOnceAndSaysNothing) {
    // The link was closed by the library (or never opened): a transfer's failure then is no news.
    tarn::test::StdoutCapture capture;
    const std::uint8_t byte = 1;
    EXPECT_FALSE(write(&byte, 1));
    std::uint8_t got = 0;
    EXPECT_FALSE(read(&got, 1));
    EXPECT_EQ(capture.take(), "");
}

} // namespace
} // namespace tarn::test
