// The present USB devices, for the device listing.
//
// A listing obtains one DeviceSet, asks it position by position whether a device stands there,
// reads each device's description, and for a device it keeps opens the device's key and queries
// the "PortName" and "SymbolicName" values. Every call runs on the host's thread; a set and its
// keys serve one listing and are closed when they go out of scope.
//
// win32: SetupAPI and the registry, each call the Win32 call itself.
// posix: sysfs under a root that the posix layer is given (platform/posix/roots.h): the
//        entries of <root>/bus/usb/devices that have an idVendor, in sorted order.
// fake:  a scripted device set (platform/fake/fake_platform.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarn::platform {

inline constexpr std::size_t DEVICE_TEXT_SIZE = 256;

// A text or value read from the platform: the bytes as stored, and the size that the platform
// reported for them, terminator included when the stored value has one. Only the first `size`
// bytes were written by the read; the rest of `bytes` holds whatever it held before.
struct DeviceText {
    char bytes[DEVICE_TEXT_SIZE];
    std::uint32_t size;
};

// An open device key. Closed (RegCloseKey; close) when it goes out of scope. Valid only while the
// DeviceSet that opened it lives.
class DeviceKey {
public:
    explicit DeviceKey(std::intptr_t handle) : handle_(handle) {}
    ~DeviceKey();
    DeviceKey(const DeviceKey &) = delete;
    DeviceKey &operator=(const DeviceKey &) = delete;

    // False when the key could not be opened; queryValue then fails.
    bool isOpen() const { return handle_ != CLOSED; }

    // Reads the value `valueName` ("PortName", "SymbolicName") into value.bytes and sets
    // value.size to the size the platform reports (RegQueryValueExA with a 256-byte buffer).
    // False when the value is missing, cannot be read or needs more than 256 bytes; value.bytes
    // may then hold anything and value.size is meaningless.
    //   posix: "PortName" is the tty of the device's serial interface without its "tty" prefix
    //          ("ACM0" for ttyACM0), NUL-terminated; "SymbolicName" is
    //          "USB#VID_xxxx&PID_yyyy#<serial>#" (serial empty when the device has none).
    bool queryValue(const char *valueName, DeviceText &value) const;

    static constexpr std::intptr_t CLOSED = -1;

private:
    std::intptr_t handle_;
};

// The devices present now under the USB enumerator, of every setup class
// (SetupDiGetClassDevsA(NULL, "USB", NULL, DIGCF_PRESENT | DIGCF_ALLCLASSES)). Destroyed
// (SetupDiDestroyDeviceInfoList) when it goes out of scope. A set that could not be obtained
// reports no device at any position.
class DeviceSet {
public:
    DeviceSet();
    ~DeviceSet();
    DeviceSet(const DeviceSet &) = delete;
    DeviceSet &operator=(const DeviceSet &) = delete;

    // True while a device stands at `position` (from 0), which then becomes the current device
    // for the calls below (SetupDiEnumDeviceInfo). False past the last device, or when the set
    // was not obtained. The calls below need a current device: call them only after
    // selectDevice returned true.
    bool selectDevice(std::uint32_t position);

    // Reads the current device's description into text.bytes and sets text.size to its size in
    // bytes with the terminator (SetupDiGetDeviceRegistryPropertyA(SPDRP_DEVICEDESC), 256-byte
    // buffer). False when it cannot be read or needs more than 256 bytes.
    bool readDescription(DeviceText &text) const;

    // Opens the current device's hardware key for reading (SetupDiOpenDevRegKey(DICS_FLAG_GLOBAL,
    // 0, DIREG_DEV, KEY_QUERY_VALUE)); the returned key is not open when that fails.
    DeviceKey openKey() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tarn::platform
