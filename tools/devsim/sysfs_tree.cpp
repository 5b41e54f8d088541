#include "sysfs_tree.h"

#include <filesystem>
#include <fstream>
#include <system_error>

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

// An entry of the bus's devices folder: a link to the folder within the tree, as the kernel's
// entries are links into /sys/devices.
void linkEntry(const fs::path &devices, const fs::path &folder) {
    const fs::path link = devices / folder.filename();
    fs::remove(link);
    fs::create_directory_symlink(folder.lexically_relative(devices), link);
}

fs::path writeInterface(const fs::path &device, const std::string &name, const char *number) {
    const fs::path interface = device / name;
    fs::create_directories(interface);
    writeAttribute(interface / "bInterfaceNumber", number);
    return interface;
}

} // namespace

void writeSysfsTree(const std::string &root, const SysfsDevice &device, const std::string &target) {
    const fs::path devices = fs::path(root) / "sys/bus/usb/devices";
    // The bus's root hub sits beside the device, listed with it but never qualifying. It stays
    // a folder: a host that sees this tree through a bind mount of sys/bus could not follow a
    // link out of it.
    const fs::path hub = devices / "usb1";
    fs::create_directories(hub);
    writeAttribute(hub / "idVendor", "1d6b");
    writeAttribute(hub / "idProduct", "0002");
    writeAttribute(hub / "product", "tarn-devsim host controller");
    linkEntry(devices, writeInterface(hub, "1-0:1.0", "00"));

    const fs::path usb = hub / "1-1";
    fs::create_directories(usb);
    writeAttribute(usb / "idVendor", "1234");
    writeAttribute(usb / "idProduct", "5678");
    writeAttribute(usb / "product", device.description);
    writeAttribute(usb / "serial", device.serial);
    linkEntry(devices, usb);
    // A CDC-ACM function has two interfaces; the tty hangs off the first (communication) one.
    const fs::path control = writeInterface(usb, "1-1:1.0", "00");
    fs::create_directories(control / "tty" / ("tty" + device.portName));
    linkEntry(devices, control);
    linkEntry(devices, writeInterface(usb, "1-1:1.1", "01"));

    const fs::path dev = fs::path(root) / "dev";
    fs::create_directories(dev);
    const fs::path link = dev / ("tty" + device.portName);
    fs::remove(link);
    fs::create_symlink(target, link);
}

} // namespace tarn::devsim
