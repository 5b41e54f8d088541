#include "sysfs_tree.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace tarn::devsim {

namespace {

void writeAttribute(const std::filesystem::path &file, const std::string &value) {
    std::ofstream out(file);
    out << value << '\n';
    if (!out) {
        throw std::system_error(std::make_error_code(std::errc::io_error), file.string());
    }
}

} // namespace

void writeSysfsTree(const std::string &root, const SysfsDevice &device, const std::string &target) {
    namespace fs = std::filesystem;
    const fs::path usb = fs::path(root) / "sys/bus/usb/devices/1-1";
    const fs::path interface = usb / "1-1:1.0";
    fs::create_directories(interface / "tty" / ("tty" + device.portName));
    writeAttribute(usb / "idVendor", "1234");
    writeAttribute(usb / "idProduct", "5678");
    writeAttribute(usb / "product", device.description);
    writeAttribute(usb / "serial", device.serial);
    writeAttribute(interface / "bInterfaceNumber", "00");
    const fs::path dev = fs::path(root) / "dev";
    fs::create_directories(dev);
    const fs::path link = dev / ("tty" + device.portName);
    fs::remove(link);
    fs::create_symlink(target, link);
}

} // namespace tarn::devsim
