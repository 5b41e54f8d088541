/*
 * Plays the device listing from a script held in globals. A test sets the devices, the code under
 * test walks them through DeviceSet and DeviceKey, and the test then reads back which positions
 * were asked for and how many sets and keys are still open. A set holds just a current index and a
 * key's handle is that same index, so both read the live script and it must not be replaced while
 * either is in use.
 */
#include <cstring>
#include <new>

#include "platform/devices.h"
#include "platform/fake/fake_platform.h"

namespace tarn {

namespace {
// Test-only globals; the fake is driven from the test's one thread.
std::vector<fake::Device> fakeDevices;
bool setObtainable = true;
std::vector<std::uint32_t> asked;
int setsOpen = 0;
int keysOpen = 0;

// Copies a scripted text the way the platform reports it: its bytes when they fit the buffer,
// and its size either way.
bool readText(const std::optional<std::string> &source, platform::DeviceText &text) {
    if (!source) {
        return false;
    }
    // Set before the fit check, so a 300-byte text fails yet still reports size 300, with the
    // buffer untouched.
    text.size = static_cast<std::uint32_t>(source->size());
    if (source->size() > platform::DEVICE_TEXT_SIZE) {
        return false;
    }
    std::memcpy(text.bytes, source->data(), source->size());
    return true;
}
} // namespace

std::string fake::terminated(std::string_view text) {
    std::string bytes(text);
    bytes.push_back('\0');
    return bytes;
}

// Starts a fresh script: the set is obtainable again and the asked positions are forgotten, but
// the open counts carry over, as they follow live objects.
void fake::setDevices(std::vector<Device> devices) {
    fakeDevices = std::move(devices);
    setObtainable = true;
    asked.clear();
}

void fake::setDeviceSetObtainable(bool obtainable) {
    setObtainable = obtainable;
}
std::vector<std::uint32_t> fake::askedPositions() {
    return asked;
}
int fake::openDeviceSets() {
    return setsOpen;
}
int fake::openDeviceKeys() {
    return keysOpen;
}

namespace platform {

struct DeviceSet::State {
    bool obtained;
    std::size_t current;
};

// Obtainability is fixed here, so a later setDeviceSetObtainable cannot unbalance the count that
// the destructor lowers.
DeviceSet::DeviceSet() : state_(new (std::nothrow) State{setObtainable, 0}) {
    if (state_ && state_->obtained) {
        ++setsOpen;
    }
}

DeviceSet::~DeviceSet() {
    if (state_ && state_->obtained) {
        --setsOpen;
    }
}

bool DeviceSet::selectDevice(std::uint32_t position) {
    if (!state_ || !state_->obtained) {
        return false;
    }
    // Recorded before the range check, so the refused position shows too: walking two devices to
    // the end leaves 0, 1, 2.
    asked.push_back(position);
    if (position >= fakeDevices.size()) {
        return false;
    }
    state_->current = position;
    return true;
}

bool DeviceSet::readDescription(DeviceText &text) const {
    return readText(fakeDevices[state_->current].description, text);
}

DeviceKey DeviceSet::openKey() const {
    if (!fakeDevices[state_->current].keyOpens) {
        return DeviceKey(DeviceKey::CLOSED);
    }
    ++keysOpen;
    // Copying is deleted and the key is built directly in the caller's object, so one increment
    // meets one decrement.
    return DeviceKey(static_cast<std::intptr_t>(state_->current));
}

DeviceKey::~DeviceKey() {
    if (isOpen()) {
        --keysOpen;
    }
}

bool DeviceKey::queryValue(const char *valueName, DeviceText &value) const {
    if (!isOpen()) {
        return false;
    }
    const fake::Device &device = fakeDevices[static_cast<std::size_t>(handle_)];
    if (std::strcmp(valueName, "PortName") == 0) {
        return readText(device.portName, value);
    }
    if (std::strcmp(valueName, "SymbolicName") == 0) {
        return readText(device.symbolicName, value);
    }
    return false;
}

} // namespace platform
} // namespace tarn
