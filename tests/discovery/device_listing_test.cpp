/*
 * Lists made-up USB devices through a DeviceBridge and compares the result with both the caller's
 * records and the bridge's own slots. A test hands its devices to the fake platform and calls
 * listDevices through the fixture, which also checks that the device set and the device keys were
 * closed again. Two numbers must be kept apart: the index of a record or slot counts only the
 * devices that qualify, while the position counts all those enumerated and ends up in the
 * identifier. The bridge lives as long as the test, so a second listing, or a slot filled
 * beforehand, shows what a listing leaves in place.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bridge/device_bridge.h"
#include "platform/fake/fake_platform.h"

namespace tarn {
namespace {

using fake::terminated;

constexpr char GUID_TAIL[] = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

// The listing takes a device's name from between the second and third '#', so the serial given
// here is the name a test expects back.
std::string symbolicName(const std::string &serial) {
    return "\\??\\USB#VID_1234&PID_5678#" + serial + "#" + GUID_TAIL;
}

// The texts carry a stored terminator. A test that needs a value without one, or a value that is
// missing, replaces the field afterwards.
fake::Device device(const std::string &description, const std::string &serial = "SER",
                    const std::string &port = "COM3") {
    return {terminated(description), true, terminated(port), terminated(symbolicName(serial))};
}

fake::Device debugDevice(const std::string &serial = "SER", const std::string &port = "COM3") {
    return device("Qivra USB Debug", serial, port);
}

fake::Device veltoDevice(const std::string &serial = "SER", const std::string &port = "COM3") {
    return device("Dorvik(R)Velto", serial, port);
}

fake::Device otherDevice() {
    return device("USB Root Hub");
}

// Fillers that never qualify but still use up positions, which moves the devices behind them to
// higher identifiers.
std::vector<fake::Device> others(std::size_t count) {
    return std::vector<fake::Device>(count, otherDevice());
}

// Clears the whole field first, because names are compared over their full size and leftovers
// behind the terminator would count. The text must be shorter than the field: "COM1234" just fits
// into 8 bytes.
void setSlotText(char *field, std::size_t size, const char *text) {
    std::memset(field, 0, size);
    std::memcpy(field, text, std::strlen(text) + 1);
}

class Listing : public ::testing::Test {
protected:
    // A value other than zero, so that a record which was merely cleared also counts as written.
    static constexpr unsigned char UNTOUCHED = 0xAB;

    void SetUp() override { std::memset(records, UNTOUCHED, sizeof records); }

    std::int32_t list(std::vector<fake::Device> devices) {
        fake::setDevices(std::move(devices));
        return listAgain();
    }

    // Lists whatever the fake platform holds now. A test calls it directly when it has set up more
    // than the devices, such as a set that cannot be obtained.
    std::int32_t listAgain() {
        const std::int32_t count = bridge.listDevices(records);
        EXPECT_EQ(fake::openDeviceSets(), 0) << "the device set was not closed";
        EXPECT_EQ(fake::openDeviceKeys(), 0) << "a device key was not closed";
        return count;
    }

    bool recordUntouched(std::size_t index) const {
        const auto *bytes = reinterpret_cast<const unsigned char *>(&records[index]);
        for (std::size_t i = 0; i < sizeof(DeviceInfo); ++i) {
            if (bytes[i] != UNTOUCHED) {
                return false;
            }
        }
        return true;
    }

    // The record must be the slot's first 152 bytes, with the identifier's position byte.
    void expectListed(std::size_t index, std::uint8_t position, std::int32_t kind,
                      const std::string &name) const {
        SCOPED_TRACE("record " + std::to_string(index));
        const DeviceInfo &record = records[index];
        EXPECT_EQ(std::memcmp(&record, &bridge.slots[index], sizeof(DeviceInfo)), 0);
        // The identifier is zero apart from its last byte, which holds the position.
        DeviceId expectedId{};
        expectedId.bytes[15] = position;
        EXPECT_EQ(std::memcmp(&record.deviceId, &expectedId, sizeof expectedId), 0);
        EXPECT_EQ(record.status, DEVICE_STATUS_PRESENT);
        EXPECT_EQ(record.kind, kind);
        char expectedName[DEVICE_NAME_SIZE] = {};
        // string::copy writes no terminator. The zeroed array and the byte held back supply it,
        // and the comparison then also demands zeros behind the name, so remains of a longer old
        // name are caught.
        name.copy(expectedName, DEVICE_NAME_SIZE - 1);
        EXPECT_EQ(std::memcmp(record.name, expectedName, DEVICE_NAME_SIZE), 0)
            << "name is \"" << std::string(record.name, strnlen(record.name, DEVICE_NAME_SIZE))
            << "\"";
    }

    DeviceBridge bridge;
    DeviceInfo records[SLOT_COUNT];
};

// Positions 0, 5 and 17 land in records 0, 1 and 2 without gaps, while their identifiers keep 0, 5
// and 17.
TEST_F(Listing, TwentyDevicesOfWhichThreeQualify) {
    std::vector<fake::Device> devices = others(20);
    devices[0] = debugDevice("FIRST", "COM3");
    devices[5] = veltoDevice("SECOND", "COM12");
    devices[17] = debugDevice("THIRD", "COM4");

    ASSERT_EQ(list(devices), 3);

    expectListed(0, 0, DEVICE_KIND_USB_DEBUG, "FIRST");
    expectListed(1, 5, DEVICE_KIND_VELTO, "SECOND");
    expectListed(2, 17, DEVICE_KIND_USB_DEBUG, "THIRD");
    EXPECT_STREQ(bridge.slots[0].portName, "COM3");
    EXPECT_STREQ(bridge.slots[1].portName, "COM12");
    EXPECT_STREQ(bridge.slots[2].portName, "COM4");
    for (std::size_t i = 3; i < SLOT_COUNT; ++i) {
        EXPECT_TRUE(recordUntouched(i)) << "record " << i;
        EXPECT_EQ(bridge.slots[i].status, DEVICE_STATUS_EMPTY);
    }
}

struct NoDeviceCase {
    const char *what;
    bool obtainable;
    std::vector<fake::Device> devices;
};

TEST_F(Listing, WithoutAQualifyingDeviceTheResultIsZeroAndNothingIsWritten) {
    const NoDeviceCase cases[] = {
        {"no USB device at all", true, {}},
        {"only other devices", true, others(4)},
        {"the device set cannot be obtained", false, {debugDevice(), veltoDevice()}},
    };
    for (const NoDeviceCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Gives the slots as a new bridge has them. The fixture's bridge is shared by the cases,
        // so a slot written in one of them would fail the later ones too.
        const DeviceBridge fresh;
        fake::setDevices(c.devices);
        fake::setDeviceSetObtainable(c.obtainable);
        EXPECT_EQ(listAgain(), 0);
        for (std::size_t i = 0; i < SLOT_COUNT; ++i) {
            EXPECT_TRUE(recordUntouched(i)) << "record " << i;
        }
        EXPECT_EQ(std::memcmp(bridge.slots, fresh.slots, sizeof fresh.slots), 0);
    }
    // Sees only the state after the last case, so the set that cannot be obtained has to stay last
    // in the table.
    EXPECT_TRUE(fake::askedPositions().empty()) << "a set not obtained still enumerated";
}

struct DescriptionCase {
    const char *what;
    std::optional<std::string> description;
    std::optional<std::int32_t> kind; // none: passed over
};

// Each description stands at position 0 in front of a qualifying device, so a passed-over device
// must still count for the position of the one after it.
TEST_F(Listing, DescriptionsEqualAPatternOverTheirWholeReportedSize) {
    // A terminator may be stored or absent, but nothing else may differ: letter case, extra text
    // and a shortened pattern all disqualify. The last description takes 15 + 300 + 1 = 316 bytes
    // and so exceeds the 256.
    const DescriptionCase cases[] = {
        {"the Velto text", terminated("Dorvik(R)Velto"), DEVICE_KIND_VELTO},
        {"text without a stored terminator", std::string("Qivra USB Debug"), DEVICE_KIND_USB_DEBUG},
        {"other letter case", terminated("qivra usb debug"), std::nullopt},
        {"other letter case, Velto", terminated("Dorvik(r)Velto"), std::nullopt},
        {"text added after a pattern", terminated("Qivra USB Debug Port"), std::nullopt},
        {"a pattern cut short", terminated("Dorvik(R)Velt"), std::nullopt},
        {"a pattern cut short, no terminator", std::string("Qivra USB"), std::nullopt},
        {"an empty value, size 0", std::string(), std::nullopt},
        {"only a terminator", terminated(""), std::nullopt},
        {"cannot be read", std::nullopt, std::nullopt},
        {"needs more than 256 bytes", terminated("Qivra USB Debug" + std::string(300, ' ')),
         std::nullopt},
    };
    for (const DescriptionCase &c : cases) {
        SCOPED_TRACE(c.what);
        fake::Device tested = debugDevice("TESTED");
        tested.description = c.description;
        if (c.kind) {
            // If the tested device qualifies, NEXT is record 1 with position 1. If it is passed
            // over, NEXT moves up to record 0 but keeps position 1.
            ASSERT_EQ(list({tested, debugDevice("NEXT")}), 2);
            expectListed(0, 0, *c.kind, "TESTED");
            expectListed(1, 1, DEVICE_KIND_USB_DEBUG, "NEXT");
        } else {
            ASSERT_EQ(list({tested, debugDevice("NEXT")}), 1);
            expectListed(0, 1, DEVICE_KIND_USB_DEBUG, "NEXT");
        }
    }
}

TEST_F(Listing, StopsAtEightWithoutEnumeratingTheNinth) {
    // All ten qualify, so only the full set of slots can end the listing; positions 8 and 9 must
    // not even be asked for.
    std::vector<fake::Device> devices;
    devices.reserve(10);
    for (int i = 0; i < 10; ++i) {
        devices.push_back(veltoDevice("S" + std::to_string(i)));
    }

    ASSERT_EQ(list(devices), 8);

    for (std::uint8_t i = 0; i < 8; ++i) {
        expectListed(i, i, DEVICE_KIND_VELTO, "S" + std::to_string(i));
    }
    EXPECT_EQ(fake::askedPositions(), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(Listing, ASecondListingThatFindsFewerLeavesTheLaterSlotsPresent) {
    ASSERT_EQ(list({debugDevice("A", "COM1"), veltoDevice("B", "COM2"), debugDevice("C", "COM3")}),
              3);
    // The first listing filled three records, so the pattern has to be restored before the second
    // one can be checked for stray writes.
    std::memset(records, UNTOUCHED, sizeof records);

    // Identifiers come from the positions of the listing at hand: D stands third and gets 2, as C
    // did before, although it goes into slot 0.
    ASSERT_EQ(list({otherDevice(), otherDevice(), veltoDevice("D", "COM9")}), 1);

    expectListed(0, 2, DEVICE_KIND_VELTO, "D");
    EXPECT_STREQ(bridge.slots[0].portName, "COM9");
    for (std::size_t i = 1; i < SLOT_COUNT; ++i) {
        EXPECT_TRUE(recordUntouched(i)) << "record " << i;
    }
    // Slots 1 and 2 keep their old device, identifier and port: connect still finds them.
    EXPECT_EQ(bridge.slots[1].status, DEVICE_STATUS_PRESENT);
    EXPECT_EQ(bridge.slots[1].deviceId.bytes[15], 1);
    EXPECT_EQ(bridge.slots[1].kind, DEVICE_KIND_VELTO);
    EXPECT_STREQ(bridge.slots[1].name, "B");
    EXPECT_STREQ(bridge.slots[1].portName, "COM2");
    EXPECT_EQ(bridge.slots[2].status, DEVICE_STATUS_PRESENT);
    EXPECT_EQ(bridge.slots[2].deviceId.bytes[15], 2);
    EXPECT_STREQ(bridge.slots[2].name, "C");
    EXPECT_STREQ(bridge.slots[2].portName, "COM3");
    EXPECT_EQ(bridge.slots[3].status, DEVICE_STATUS_EMPTY);
}

// A value of exactly `size` bytes with its terminator: "\??\USB#VID_1234&PID_5678#<serial>#..."
// padded after the third '#'.
std::string symbolicNameOfSize(const std::string &serial, std::size_t size) {
    std::string text = "\\??\\USB#VID_1234&PID_5678#" + serial + "#";
    text.resize(size - 1, 'x');
    return terminated(text);
}

struct SymbolicNameCase {
    const char *what;
    std::optional<std::string> value;
    const char *name; // what `name` holds afterwards; the slot held "OLD" before
};

// Two outcomes must not be confused. A value that was read but lacks the third '#' empties the
// name, while one that is missing or too long leaves the old name. The limit lies between 127 and
// 128 bytes, and in every case the device is still listed.
TEST_F(Listing, NameIsCutFromTheSymbolicName) {
    const SymbolicNameCase cases[] = {
        {"a USB symbolic name", terminated(symbolicName("SER001")), "SER001"},
        {"three '#' and nothing after", terminated("a#b#SER#"), "SER"},
        {"no terminator stored", std::string("a#b#SER#"), "SER"},
        {"only one '#'", terminated("USB#VID_1234&PID_5678"), ""},
        {"only two '#'", terminated("USB#VID_1234&PID_5678#SER"), ""},
        {"nothing between the second and third '#'", terminated("USB#VID_1234&PID_5678##x"), ""},
        {"127 bytes with the terminator", symbolicNameOfSize("LONGSER", 127), "LONGSER"},
        {"128 bytes with the terminator", symbolicNameOfSize("LONGSER", 128), "OLD"},
        {"missing", std::nullopt, "OLD"},
        {"more than 256 bytes", symbolicNameOfSize("HUGE", 300), "OLD"},
    };
    for (const SymbolicNameCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Set again for each case, since the bridge keeps the name from the case before.
        setSlotText(bridge.slots[0].name, DEVICE_NAME_SIZE, "OLD");
        fake::Device tested = debugDevice();
        tested.symbolicName = c.value;
        ASSERT_EQ(list({tested}), 1);
        expectListed(0, 0, DEVICE_KIND_USB_DEBUG, c.name);
    }
}

// The 8-byte field, as a string of its bytes up to the first zero (or all 8).
std::string portNameOf(const DeviceSlot &slot) {
    return {slot.portName, strnlen(slot.portName, PORT_NAME_SIZE)};
}

struct PortNameCase {
    const char *what;
    const char *before; // the slot's portName before the listing
    std::optional<std::string> value;
    const char *after;
};

// A value of up to 7 bytes is stored, counting its terminator if it has one, so the eighth byte is
// left for a zero. "COM1234" therefore fits without a terminator but not with one. Writing "COM7"
// over "COM1234" must not leave "COM7234".
TEST_F(Listing, PortNameIsStoredOnlyWhenItFitsAndIsAlwaysTerminated) {
    const PortNameCase cases[] = {
        {"4 characters", "COM1", terminated("COM7"), "COM7"},
        {"6 characters (7 bytes)", "COM1", terminated("COM123"), "COM123"},
        {"7 characters (8 bytes)", "COM1", terminated("COM1234"), "COM1"},
        {"no terminator after a longer name", "COM1234", std::string("COM7"), "COM7"},
        {"no terminator, 7 bytes", "COM1", std::string("COM1234"), "COM1234"},
        {"missing", "COM1", std::nullopt, "COM1"},
        {"more than 256 bytes", "COM1", terminated(std::string(300, 'C')), "COM1"},
    };
    for (const PortNameCase &c : cases) {
        SCOPED_TRACE(c.what);
        setSlotText(bridge.slots[0].portName, PORT_NAME_SIZE, c.before);
        fake::Device tested = debugDevice("SER");
        tested.portName = c.value;
        ASSERT_EQ(list({tested}), 1);
        EXPECT_EQ(portNameOf(bridge.slots[0]), c.after);
        EXPECT_EQ(bridge.slots[0].status, DEVICE_STATUS_PRESENT);
    }
}

// Kind and identifier are known without the key and are renewed, so slot 0 changes from Velto to
// USB debug at position 3. Name and port come from the key, so those of the earlier device remain.
TEST_F(Listing, ADeviceWhoseKeyDoesNotOpenIsListedWithWhatTheSlotHeld) {
    ASSERT_EQ(list({veltoDevice("OLDSER", "COM5")}), 1);
    fake::Device closed = debugDevice("NEWSER", "COM6");
    closed.keyOpens = false;
    std::vector<fake::Device> devices = others(3);
    devices.push_back(closed);
    devices.push_back(closed);

    ASSERT_EQ(list(devices), 2);

    expectListed(0, 3, DEVICE_KIND_USB_DEBUG, "OLDSER");
    EXPECT_STREQ(bridge.slots[0].portName, "COM5");
    // A slot that never held a device stays empty in both fields.
    expectListed(1, 4, DEVICE_KIND_USB_DEBUG, "");
    EXPECT_STREQ(bridge.slots[1].portName, "");
}

TEST_F(Listing, PositionsThatDifferBy256ShareAnIdentifier) {
    // The identifier has one byte for the position: 259 is 256 + 3 and is stored as 3, the same as
    // the device at position 3. Both are still listed, each in its own slot.
    std::vector<fake::Device> devices = others(260);
    devices[3] = debugDevice("LOW", "COM3");
    devices[259] = veltoDevice("HIGH", "COM4");

    ASSERT_EQ(list(devices), 2);

    expectListed(0, 3, DEVICE_KIND_USB_DEBUG, "LOW");
    expectListed(1, 3, DEVICE_KIND_VELTO, "HIGH");
    EXPECT_EQ(std::memcmp(&bridge.slots[0].deviceId, &bridge.slots[1].deviceId, sizeof(DeviceId)),
              0);
}

} // namespace
} // namespace tarn
