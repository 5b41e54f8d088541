/*
 * Enumerates the present USB devices through SetupAPI and reads their descriptions and registry
 * values. selectDevice fills the one device record that readDescription and openKey then work on,
 * so it must have succeeded before either is called. The key from openKey is owned by a DeviceKey,
 * which closes it on destruction.
 */
#include "platform/devices.h"

#include <new>

#include <windows.h>

#include <setupapi.h>

namespace tarn::platform {

struct DeviceSet::State {
    HDEVINFO set;
    SP_DEVINFO_DATA device;
};

DeviceSet::DeviceSet() : state_(new (std::nothrow) State{}) {
    if (!state_) {
        return;
    }
    // With DIGCF_ALLCLASSES and no class, "USB" is an enumerator name, so devices of every setup
    // class under it are listed.
    state_->set = SetupDiGetClassDevsA(nullptr, "USB", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    // SetupDiEnumDeviceInfo refuses a record whose cbSize is not set beforehand.
    state_->device.cbSize = sizeof(SP_DEVINFO_DATA);
}

DeviceSet::~DeviceSet() {
    if (state_ && state_->set != INVALID_HANDLE_VALUE) {
        SetupDiDestroyDeviceInfoList(state_->set);
    }
}

bool DeviceSet::selectDevice(std::uint32_t position) {
    // SetupDiEnumDeviceInfo fails on its own, with ERROR_INVALID_HANDLE, when the set was not
    // obtained.
    return state_ && SetupDiEnumDeviceInfo(state_->set, position, &state_->device) != FALSE;
}

bool DeviceSet::readDescription(DeviceText &text) const {
    DWORD required = 0;
    const BOOL read = SetupDiGetDeviceRegistryPropertyA(
        state_->set, &state_->device, SPDRP_DEVICEDESC, nullptr,
        reinterpret_cast<PBYTE>(text.bytes), DEVICE_TEXT_SIZE, &required);
    // If the buffer is too small the call fails and this is the size needed, which can exceed
    // DEVICE_TEXT_SIZE.
    text.size = required;
    return read != FALSE;
}

DeviceKey DeviceSet::openKey() const {
    const HKEY key = SetupDiOpenDevRegKey(state_->set, &state_->device, DICS_FLAG_GLOBAL, 0,
                                          DIREG_DEV, KEY_QUERY_VALUE);
    // INVALID_HANDLE_VALUE on failure, which is DeviceKey::CLOSED.
    return DeviceKey(reinterpret_cast<std::intptr_t>(key));
}

DeviceKey::~DeviceKey() {
    if (isOpen()) {
        RegCloseKey(reinterpret_cast<HKEY>(handle_));
    }
}

bool DeviceKey::queryValue(const char *valueName, DeviceText &value) const {
    if (!isOpen()) {
        return false;
    }
    DWORD type = 0;
    // Capacity going in, bytes stored coming out; the value's type is not checked.
    DWORD size = DEVICE_TEXT_SIZE;
    const LONG status = RegQueryValueExA(reinterpret_cast<HKEY>(handle_), valueName, nullptr, &type,
                                         reinterpret_cast<LPBYTE>(value.bytes), &size);
    value.size = size;
    return status == ERROR_SUCCESS;
}

} // namespace tarn::platform
