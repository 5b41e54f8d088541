// nuboDevListDevices through the real DLL and Wine's SetupAPI. The expected positions come from
// SetupAPI itself, enumerated here the same way, not from the order of registration.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <windows.h>

#include <setupapi.h>

#include "tarn_device.h"

namespace {

const std::string SERIAL_PREFIX = TARN_TEST_SERIAL_PREFIX;

struct PresentDevice {
    DWORD position;
    std::string instanceId;
    std::string description;
};

std::vector<PresentDevice> presentUsbDevices() {
    std::vector<PresentDevice> devices;
    const HDEVINFO set =
        SetupDiGetClassDevsA(nullptr, "USB", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE) {
        return devices;
    }
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD position = 0; SetupDiEnumDeviceInfo(set, position, &device); ++position) {
        char id[512] = {};
        char description[512] = {};
        SetupDiGetDeviceInstanceIdA(set, &device, id, sizeof id, nullptr);
        SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_DEVICEDESC, nullptr,
                                          reinterpret_cast<PBYTE>(description),
                                          sizeof description - 1, nullptr);
        devices.push_back({position, id, description});
    }
    SetupDiDestroyDeviceInfoList(set);
    return devices;
}

// The enumeration position of our simulated device with this serial.
DWORD positionOf(const std::vector<PresentDevice> &devices, const std::string &serial) {
    const std::string suffix = "\\" + serial;
    for (const PresentDevice &device : devices) {
        const std::string &id = device.instanceId;
        if (id.size() > suffix.size() &&
            _stricmp(id.c_str() + id.size() - suffix.size(), suffix.c_str()) == 0) {
            return device.position;
        }
    }
    ADD_FAILURE() << "SetupAPI does not list " << serial;
    return 0;
}

const DeviceInfo *recordNamed(const DeviceInfo *records, int32_t count, const std::string &name) {
    for (int32_t i = 0; i < count; ++i) {
        if (name == records[i].name) {
            return &records[i];
        }
    }
    return nullptr;
}

TEST(WineListing, ListsTheSimulatedDevicesAtTheirSetupApiPositions) {
    const std::vector<PresentDevice> present = presentUsbDevices();
    int32_t qualifying = 0;
    for (const PresentDevice &device : present) {
        if (device.description == "Qivra USB Debug" || device.description == "Dorvik(R)Velto") {
            ++qualifying;
        }
    }
    ASSERT_GE(qualifying, 2);

    DeviceInfo records[NUBO_DEV_MAX_DEVICES];
    std::memset(records, 0xAB, sizeof records);
    const int32_t count = nuboDevListDevices(records);

    EXPECT_EQ(count, qualifying < NUBO_DEV_MAX_DEVICES ? qualifying : NUBO_DEV_MAX_DEVICES);
    struct Expected {
        std::string serial;
        int32_t kind;
    };
    for (const Expected &expected : {Expected{SERIAL_PREFIX + "-Q", DEVICE_KIND_USB_DEBUG},
                                     Expected{SERIAL_PREFIX + "-V", DEVICE_KIND_VELTO}}) {
        // Each check names its device itself. On Windows SCOPED_TRACE makes gtest start a thread
        // of its own, here just before the process ends, and a 32-bit process under Wine that
        // exits while a thread it started is still starting crashes now and then.
        const std::string &serial = expected.serial;
        const DeviceInfo *record = recordNamed(records, count, serial);
        ASSERT_NE(record, nullptr) << serial << " not listed";
        DeviceId id{};
        id.bytes[15] = static_cast<uint8_t>(positionOf(present, serial) & 0xFFu);
        EXPECT_EQ(std::memcmp(&record->deviceId, &id, sizeof id), 0)
            << serial << ": byte 15 is " << int{record->deviceId.bytes[15]};
        EXPECT_EQ(record->status, DEVICE_STATUS_PRESENT) << serial;
        EXPECT_EQ(record->kind, expected.kind) << serial;
    }
    EXPECT_EQ(recordNamed(records, count, SERIAL_PREFIX + "-O"), nullptr)
        << "a description that only begins like an accepted one was listed";
    for (int32_t i = count; i < NUBO_DEV_MAX_DEVICES; ++i) {
        EXPECT_EQ(records[i].status, static_cast<int32_t>(0xABABABABu)) << "record " << i;
    }
}

} // namespace
