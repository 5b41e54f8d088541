#include "sysfs_tree.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tarn::devsim {

namespace {

namespace fs = std::filesystem;

void writeAttribute(const fs::path &file, const std::string &value) {
    std::ofstream out(file);
    out << value << '\n';
    if (!out) {
        throw std::system_error(std::make_error_code(std::errc::io_error), file.string());
    }
}

fs::path busDevices(const std::string &root) {
    return fs::path(root) / "sys/bus/usb/devices";
}

// The bus's root hub: listed with the devices but never qualifying. It stays a folder: a host
// that sees the tree through a bind mount of sys/bus could not follow a link out of it.
fs::path rootHub(const std::string &root) {
    return busDevices(root) / "usb1";
}

// The device 1-N sits in its hub, as the kernel's does.
fs::path usbDevice(const std::string &root, const SysfsDevice &device) {
    return rootHub(root) / ("1-" + std::to_string(device.number));
}

// An entry of the bus's devices folder: a link to the folder within the tree, as the kernel's
// entries are links into /sys/devices. Several simulators share the hub's link.
void linkEntry(const fs::path &devices, const fs::path &folder) {
    const fs::path link = devices / folder.filename();
    std::error_code exists;
    fs::create_directory_symlink(folder.lexically_relative(devices), link, exists);
    if (exists && !fs::is_symlink(link)) {
        throw std::system_error(exists, link.string());
    }
}

fs::path writeInterface(const fs::path &device, const std::string &name, const char *number) {
    const fs::path interface = device / name;
    fs::create_directories(interface);
    writeAttribute(interface / "bInterfaceNumber", number);
    return interface;
}

void writeRootHub(const std::string &root) {
    const fs::path hub = rootHub(root);
    fs::create_directories(hub);
    writeAttribute(hub / "idVendor", "1d6b");
    writeAttribute(hub / "idProduct", "0002");
    writeAttribute(hub / "product", "tarn-devsim host controller");
    linkEntry(busDevices(root), writeInterface(hub, "1-0:1.0", "00"));
}

// The device's entry and its interfaces' in the bus's devices folder.
std::vector<fs::path> entries(const std::string &root, const SysfsDevice &device) {
    const std::string name = "1-" + std::to_string(device.number);
    const fs::path devices = busDevices(root);
    return {devices / name, devices / (name + ":1.0"), devices / (name + ":1.1")};
}

} // namespace

Claim claimSysfsDevice(const std::string &root, const SysfsDevice &device) {
    fs::create_directories(root);
    const fs::path file = fs::path(root) / ("devsim-" + std::to_string(device.number) + ".pid");
    std::optional<Claim> claim = Claim::take(file);
    if (!claim) {
        const pid_t holder = Claim::holder(file);
        throw std::runtime_error(
            root + " already holds device " + std::to_string(device.number) + " of " +
            (holder != 0 ? "tarn-devsim pid " + std::to_string(holder) : "another tarn-devsim") +
            "; stop that one or choose another --device-number");
    }
    return std::move(*claim);
}

void writeSysfsTree(const std::string &root, const SysfsDevice &device, const std::string &target) {
    fs::create_directories(root);
    writeRootHub(root);
    const fs::path usb = usbDevice(root, device);
    const std::string usbName = usb.filename().string();
    fs::remove_all(usb);
    fs::create_directories(usb);
    writeAttribute(usb / "idVendor", "1234");
    writeAttribute(usb / "idProduct", "5678");
    writeAttribute(usb / "product", device.description);
    writeAttribute(usb / "serial", device.serial);
    // A CDC-ACM function has two interfaces; the tty hangs off the first (communication) one.
    const fs::path control = writeInterface(usb, usbName + ":1.0", "00");
    fs::create_directories(control / "tty" / ("tty" + device.portName));
    const fs::path data = writeInterface(usb, usbName + ":1.1", "01");
    for (const fs::path &folder : {usb, control, data}) {
        linkEntry(busDevices(root), folder);
    }
    const fs::path dev = fs::path(root) / "dev";
    fs::create_directories(dev);
    const fs::path link = dev / ("tty" + device.portName);
    fs::remove(link);
    fs::create_symlink(target, link);
}

void removeSysfsTree(const std::string &root, const SysfsDevice &device) {
    std::error_code ignored;
    for (const fs::path &entry : entries(root, device)) {
        fs::remove(entry, ignored);
    }
    fs::remove_all(usbDevice(root, device), ignored);
    fs::remove(fs::path(root) / "dev" / ("tty" + device.portName), ignored);
}

} // namespace tarn::devsim
