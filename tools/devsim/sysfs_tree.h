// A sysfs and /dev tree that describes the simulated device the way Linux describes a USB serial
// device, for hosts whose posix layer is pointed at other roots than /sys and /dev.
#pragma once

#include <string>

namespace tarn::devsim {

struct SysfsDevice {
    std::string serial = "SIM0001";
    std::string description = "Qivra USB Debug";
    std::string portName = "SIM0"; // the host opens <dev root>/tty + this
};

// Writes <root>/sys/bus/usb/devices the way the kernel lays out one CDC-ACM device on bus 1: the
// root hub usb1 with its interface, the device 1-1 (idVendor, idProduct, product, serial) with its
// two interfaces, the first holding tty/tty<portName>, and beside them links to the device and
// interface folders; then the link <root>/dev/tty<portName> -> `target`. Throws
// std::system_error.
void writeSysfsTree(const std::string &root, const SysfsDevice &device, const std::string &target);

} // namespace tarn::devsim
