// The device table entry and the records that describe a listed device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tarn_device.h"

namespace tarn {

inline constexpr std::size_t SLOT_COUNT = NUBO_DEV_MAX_DEVICES;
inline constexpr std::size_t DEVICE_NAME_SIZE = 128;
inline constexpr std::size_t PORT_NAME_SIZE = 8;

// The first four fields have exactly the layout of DeviceInfo, so a listing copies them as one
// 152-byte block; portName never leaves the library.
struct DeviceSlot {
    DeviceId deviceId;
    std::int32_t status;
    std::int32_t kind;
    char name[DEVICE_NAME_SIZE];
    char portName[PORT_NAME_SIZE];
};

static_assert(offsetof(DeviceSlot, deviceId) == offsetof(DeviceInfo, deviceId));
static_assert(offsetof(DeviceSlot, status) == offsetof(DeviceInfo, status));
static_assert(offsetof(DeviceSlot, kind) == offsetof(DeviceInfo, kind));
static_assert(offsetof(DeviceSlot, name) == offsetof(DeviceInfo, name));
static_assert(offsetof(DeviceSlot, portName) == sizeof(DeviceInfo));

} // namespace tarn
