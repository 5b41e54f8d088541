// nuboDevListDevices: finds the present USB devices with one of the two accepted descriptions
// and stores each in the next slot of the device table.
#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>

#include "discovery/discovery_state.h"
#include "platform/devices.h"

namespace tarn {

namespace {

using platform::DEVICE_TEXT_SIZE;
using platform::DeviceKey;
using platform::DeviceSet;
using platform::DeviceText;

// A description pattern: the text, its terminator and zeros to the end of a 256-byte block, so
// that a description is compared over its whole reported size.
struct Pattern {
    std::array<char, DEVICE_TEXT_SIZE> block;
    std::uint32_t textLength; // without the terminator
    std::int32_t kind;
};

template <std::size_t N> constexpr Pattern makePattern(const char (&text)[N], std::int32_t kind) {
    static_assert(N <= DEVICE_TEXT_SIZE);
    Pattern pattern{{}, static_cast<std::uint32_t>(N - 1), kind};
    for (std::size_t i = 0; i < N; ++i) {
        pattern.block[i] = text[i];
    }
    return pattern;
}

constexpr Pattern PATTERNS[] = {
    makePattern("Qivra USB Debug", DEVICE_KIND_USB_DEBUG),
    makePattern("Dorvik(R)Velto", DEVICE_KIND_VELTO),
};

constexpr char SYMBOLIC_NAME_CUT = '#';

// The bytes the platform reported, terminator included, against as many bytes of the pattern.
// They must cover the whole text: a description stored without its terminator would otherwise
// match as soon as it is a beginning of the pattern ("Qivra", or nothing at all).
bool descriptionEquals(const DeviceText &description, const Pattern &pattern) {
    return description.size >= pattern.textLength && description.size <= DEVICE_TEXT_SIZE &&
           std::memcmp(description.bytes, pattern.block.data(), description.size) == 0;
}

// The kind of a device whose description is one of the patterns; false for any other device.
bool matchKind(const DeviceSet &set, std::int32_t &kind) {
    DeviceText description{};
    if (!set.readDescription(description)) {
        return false;
    }
    for (const Pattern &pattern : PATTERNS) {
        if (descriptionEquals(description, pattern)) {
            kind = pattern.kind;
            return true;
        }
    }
    return false;
}

void writeDeviceId(DeviceSlot &slot, std::uint32_t position) {
    slot.deviceId.bytes[15] = static_cast<std::uint8_t>(position & 0xFFu);
}

// Only values under 8 bytes are stored. The copy is terminated right after its bytes, so a value
// stored without a terminator never runs on into an earlier, longer name.
void storePortName(DeviceSlot &slot, const DeviceText &value) {
    if (value.size >= PORT_NAME_SIZE) {
        return;
    }
    std::memcpy(slot.portName, value.bytes, value.size);
    slot.portName[value.size] = '\0';
}

// The text between the second and the third '#' of the value ("...#VID_x&PID_y#<serial>#..."),
// or nothing when the value holds fewer than three. Values of 128 bytes or more are not used.
void storeName(DeviceSlot &slot, const DeviceText &value) {
    if (value.size >= DEVICE_NAME_SIZE) {
        return;
    }
    std::memset(slot.name, 0, DEVICE_NAME_SIZE);
    const char *const end = value.bytes + value.size;
    const char *cuts[3] = {};
    std::size_t found = 0;
    for (const char *at = value.bytes; at != end && *at != '\0' && found < 3; ++at) {
        if (*at == SYMBOLIC_NAME_CUT) {
            cuts[found++] = at;
        }
    }
    if (found == 3) {
        const char *const first = cuts[1] + 1;
        std::memcpy(slot.name, first, static_cast<std::size_t>(cuts[2] - first));
    }
}

// A value that is missing or cannot be read leaves its field as it was, as does a key that does
// not open.
void readRegistryValues(const DeviceSet &set, DeviceSlot &slot) {
    const DeviceKey key = set.openKey();
    if (!key.isOpen()) {
        return;
    }
    DeviceText value{};
    if (key.queryValue("PortName", value)) {
        storePortName(slot, value);
    }
    if (key.queryValue("SymbolicName", value)) {
        storeName(slot, value);
    }
}

void storeDevice(DeviceSet &set, DeviceSlot &slot, std::uint32_t position, std::int32_t kind) {
    writeDeviceId(slot, position);
    readRegistryValues(set, slot);
    slot.status = DEVICE_STATUS_PRESENT;
    slot.kind = kind;
}

void copyRecord(const DeviceSlot &slot, DeviceInfo &record) {
    std::memcpy(&record, &slot, sizeof(DeviceInfo));
}

} // namespace

DiscoveryState::DiscoveryState() {
    for (DeviceSlot &slot : slots) {
        slot = DeviceSlot{};
        slot.status = DEVICE_STATUS_EMPTY;
    }
}

std::int32_t discovery::listDevices(DiscoveryState &discovery, DeviceInfo *devices) {
    DeviceSet set;
    std::size_t count = 0;
    for (std::uint32_t position = 0; set.selectDevice(position); ++position) {
        std::int32_t kind = 0;
        if (!matchKind(set, kind)) {
            continue;
        }
        storeDevice(set, discovery.slots[count], position, kind);
        copyRecord(discovery.slots[count], devices[count]);
        if (++count == SLOT_COUNT) {
            break;
        }
    }
    return static_cast<std::int32_t>(count);
}

std::optional<std::size_t> discovery::findSlot(const DiscoveryState &discovery,
                                               const DeviceId *id) {
    for (std::size_t index = 0; index < SLOT_COUNT; ++index) {
        const DeviceSlot &slot = discovery.slots[index];
        if (slot.status != DEVICE_STATUS_EMPTY &&
            std::memcmp(id, &slot.deviceId, sizeof(DeviceId)) == 0) {
            return index;
        }
    }
    return std::nullopt;
}

const char *discovery::kindDescription(std::int32_t kind) {
    for (const Pattern &pattern : PATTERNS) {
        if (pattern.kind == kind) {
            return pattern.block.data();
        }
    }
    return nullptr;
}

bool discovery::acceptsDescription(std::string_view text) {
    return std::any_of(std::begin(PATTERNS), std::end(PATTERNS), [text](const Pattern &pattern) {
        return text == std::string_view(pattern.block.data(), pattern.textLength);
    });
}

} // namespace tarn
