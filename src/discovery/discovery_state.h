// The device table and the listing that fills it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "discovery/device_slot.h"
#include "tarn_device.h"

namespace tarn {

// A listing stores the devices it finds from the first slot on, in its order; a slot it does not
// reach keeps what an earlier listing stored there. A connect looks the id up here.
struct DiscoveryState {
    DiscoveryState();

    DeviceSlot slots[SLOT_COUNT];
};

namespace discovery {
// Lists the present devices into the slots and copies each slot's record into `devices`, which
// has room for SLOT_COUNT; returns how many were found.
std::int32_t listDevices(DiscoveryState &discovery, DeviceInfo *devices);
// The index of the first listed slot holding `id`; none when no listed slot does.
std::optional<std::size_t> findSlot(const DiscoveryState &discovery, const DeviceId *id);
// The description a device of `kind` (DEVICE_KIND_*) has for the listing to take it; nullptr for
// a kind it never lists.
const char *kindDescription(std::int32_t kind);
// Whether the listing takes a device whose whole description is `text`.
bool acceptsDescription(std::string_view text);
} // namespace discovery

} // namespace tarn
