#include "platform/devices.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/roots.h"

namespace tarn::platform {

namespace {

constexpr char USB_DEVICES[] = "/bus/usb/devices";
// The folder of the USB devices under any root that posix::setRoots takes.
constexpr std::size_t USB_DEVICES_PATH_SIZE = posix::LONGEST_SYSFS_ROOT + sizeof USB_DEVICES;

constexpr char TTY_PREFIX[] = "tty";
constexpr std::size_t TTY_PREFIX_LENGTH = sizeof TTY_PREFIX - 1;

// A directory stream that closes itself. Takes ownership of `fd`.
class Directory {
public:
    explicit Directory(int fd) : dir_(fd >= 0 ? fdopendir(fd) : nullptr) {
        if (dir_ == nullptr && fd >= 0) {
            close(fd);
        }
    }
    ~Directory() {
        if (dir_ != nullptr) {
            closedir(dir_);
        }
    }
    Directory(const Directory &) = delete;
    Directory &operator=(const Directory &) = delete;

    // The entry names, "." and ".." left out, sorted bytewise.
    std::vector<std::string> sortedNames() const {
        std::vector<std::string> names;
        if (dir_ == nullptr) {
            return names;
        }
        while (const dirent *entry = readdir(dir_)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                names.emplace_back(entry->d_name);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    DIR *dir_;
};

int openDirectoryAt(int dirFd, const char *path) {
    return openat(dirFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool existsAt(int dirFd, const std::string &path) {
    struct stat info {};
    return fstatat(dirFd, path.c_str(), &info, 0) == 0;
}

// Reads a sysfs attribute as one line of text, without its newline. False when the attribute is
// missing or its text would not fit the 256-byte buffer with a terminator.
bool readAttribute(int dirFd, const std::string &path, std::string &text) {
    const int fd = openat(dirFd, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buffer[DEVICE_TEXT_SIZE + 1];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    close(fd);
    if (got < 0) {
        return false;
    }
    std::size_t length = static_cast<std::size_t>(got);
    while (length > 0 && buffer[length - 1] == '\n') {
        --length;
    }
    if (length + 1 > DEVICE_TEXT_SIZE) {
        return false;
    }
    text.assign(buffer, length);
    return true;
}

// Stores `text` and its terminator as a value read from the platform.
bool storeText(const std::string &text, DeviceText &value) {
    if (text.size() + 1 > DEVICE_TEXT_SIZE) {
        return false;
    }
    std::memcpy(value.bytes, text.c_str(), text.size() + 1);
    value.size = static_cast<std::uint32_t>(text.size() + 1);
    return true;
}

// The tty of an interface: <iface>/tty/ttyACM0 (cdc-acm) or <iface>/ttyUSB0 (usb-serial).
bool findInterfaceTty(int deviceFd, const std::string &interface, std::string &tty) {
    for (const std::string &base : {interface + "/tty", interface}) {
        const Directory dir(openDirectoryAt(deviceFd, base.c_str()));
        for (const std::string &name : dir.sortedNames()) {
            if (name.size() > TTY_PREFIX_LENGTH &&
                name.compare(0, TTY_PREFIX_LENGTH, TTY_PREFIX) == 0) {
                tty = name;
                return true;
            }
        }
    }
    return false;
}

// "PortName": the first tty among the device's interfaces (subdirectories that carry a
// bInterfaceNumber), without its "tty" prefix.
bool readPortName(int deviceFd, DeviceText &value) {
    const Directory device(openDirectoryAt(deviceFd, "."));
    for (const std::string &entry : device.sortedNames()) {
        std::string tty;
        if (existsAt(deviceFd, entry + "/bInterfaceNumber") &&
            findInterfaceTty(deviceFd, entry, tty)) {
            return storeText(tty.substr(TTY_PREFIX_LENGTH), value);
        }
    }
    return false;
}

std::string upper(std::string text) {
    for (char &c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// "SymbolicName": shaped like a Windows USB device's, so the same cut yields the serial number.
bool readSymbolicName(int deviceFd, DeviceText &value) {
    std::string vendor;
    std::string product;
    std::string serial;
    if (!readAttribute(deviceFd, "idVendor", vendor) ||
        !readAttribute(deviceFd, "idProduct", product)) {
        return false;
    }
    if (!readAttribute(deviceFd, "serial", serial)) {
        serial.clear();
    }
    return storeText("USB#VID_" + upper(vendor) + "&PID_" + upper(product) + "#" + serial + "#",
                     value);
}

// The folder of the USB devices, or false when TARN_DEVICE_ROOT names a root too long to use.
bool usbDevicesPath(char (&path)[USB_DEVICES_PATH_SIZE]) {
    posix::Roots roots{};
    if (!posix::currentRoots(roots)) {
        return false;
    }
    std::snprintf(path, sizeof path, "%s%s", roots.sys, USB_DEVICES);
    return true;
}

} // namespace

struct DeviceSet::State {
    int devicesFd = -1;
    std::vector<std::string> devices;
    std::size_t current = 0;
};

DeviceSet::DeviceSet() : state_(new (std::nothrow) State{}) {
    if (!state_) {
        return;
    }
    char path[USB_DEVICES_PATH_SIZE];
    if (!usbDevicesPath(path)) {
        return;
    }
    state_->devicesFd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (state_->devicesFd < 0) {
        return;
    }
    // Interfaces ("1-1:1.0") and hubs' ports sit beside the devices; only devices have idVendor.
    try {
        const Directory dir(openDirectoryAt(state_->devicesFd, "."));
        for (std::string &name : dir.sortedNames()) {
            if (existsAt(state_->devicesFd, name + "/idVendor")) {
                state_->devices.push_back(std::move(name));
            }
        }
    } catch (const std::bad_alloc &) {
        // Out of memory: the set holds the devices found so far, none at worst, and the
        // listing stays a count.
    }
}

DeviceSet::~DeviceSet() {
    if (state_ && state_->devicesFd >= 0) {
        close(state_->devicesFd);
    }
}

bool DeviceSet::selectDevice(std::uint32_t position) {
    if (!state_ || position >= state_->devices.size()) {
        return false;
    }
    state_->current = position;
    return true;
}

bool DeviceSet::readDescription(DeviceText &text) const {
    try {
        std::string product;
        return readAttribute(state_->devicesFd, state_->devices[state_->current] + "/product",
                             product) &&
               storeText(product, text);
    } catch (const std::bad_alloc &) {
        return false;
    }
}

DeviceKey DeviceSet::openKey() const {
    return DeviceKey(openDirectoryAt(state_->devicesFd, state_->devices[state_->current].c_str()));
}

DeviceKey::~DeviceKey() {
    if (isOpen()) {
        close(static_cast<int>(handle_));
    }
}

bool DeviceKey::queryValue(const char *valueName, DeviceText &value) const {
    if (!isOpen()) {
        return false;
    }
    const int deviceFd = static_cast<int>(handle_);
    try {
        if (std::strcmp(valueName, "PortName") == 0) {
            return readPortName(deviceFd, value);
        }
        if (std::strcmp(valueName, "SymbolicName") == 0) {
            return readSymbolicName(deviceFd, value);
        }
    } catch (const std::bad_alloc &) {
        // A value that cannot be read counts as absent.
    }
    return false;
}

} // namespace tarn::platform
