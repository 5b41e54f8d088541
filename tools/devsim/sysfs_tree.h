// A sysfs and /dev tree that describes the simulated device the way Linux describes a USB serial
// device, for hosts whose posix layer is pointed at other roots than /sys and /dev.
#pragma once

#include <string>

#include "claim.h"

namespace tarn::devsim {

struct SysfsDevice {
    std::string serial = "SIM0001";
    std::string description = "Qivra USB Debug";
    std::string portName = "SIM0"; // the host opens <dev root>/tty + this
    // The USB device 1-N, so several simulators can share a tree (each with its own port).
    int number = 1;
};

// Claims device `number` of the tree for this process (DIR/devsim-N.pid) while the claim lives.
// Throws std::runtime_error, naming the holder, when another simulator holds that number.
Claim claimSysfsDevice(const std::string &root, const SysfsDevice &device);

// Writes <root>/sys/bus/usb/devices the way the kernel lays out CDC-ACM devices on bus 1: the root
// hub usb1 with its interface 1-0:1.0, in it the device 1-N (idVendor, idProduct, product, serial)
// with its two interfaces, the first holding tty/tty<portName>, and beside them links to the
// device's and each interface's folder; then the link <root>/dev/tty<portName> -> `target`.
// Replaces what a simulator of the same number left. Throws std::system_error on a file system
// failure.
void writeSysfsTree(const std::string &root, const SysfsDevice &device, const std::string &target);

// Removes what writeSysfsTree wrote, so the device is no longer listed.
void removeSysfsTree(const std::string &root, const SysfsDevice &device);

} // namespace tarn::devsim
