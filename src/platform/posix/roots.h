// Where the posix layer finds sysfs and the device nodes. Production reads "/sys" and "/dev", or
// <root>/sys and <root>/dev when the environment variable TARN_DEVICE_ROOT names a root (a tree
// such as `tarn-devsim --sysfs-tree` writes, so a host's own tests reach the simulator without
// root). Tests and tools may set the roots outright, which then wins over the variable.
//
// A root is taken only when every path built on it fits: a root that lists devices but whose
// device paths would be cut short would turn every connect into "no device" without a word.
#pragma once

#include <cstddef>

#include "platform/serial.h"

namespace tarn::platform::posix {

// The longest port name a device path is built from: the device table keeps port names under
// 8 bytes.
inline constexpr std::size_t LONGEST_PORT_NAME = 7;
// The longest device root: <root>/tty<port name> and its terminator fill DEVICE_PATH_SIZE.
inline constexpr std::size_t LONGEST_DEVICE_ROOT =
    DEVICE_PATH_SIZE - 1 - (sizeof "/tty" - 1) - LONGEST_PORT_NAME;
// The longest sysfs root.
inline constexpr std::size_t LONGEST_SYSFS_ROOT = 1023;
// The longest root TARN_DEVICE_ROOT (or a tool's tree option) may name: its /dev must fit.
inline constexpr std::size_t LONGEST_TREE_ROOT = LONGEST_DEVICE_ROOT - (sizeof "/dev" - 1);

// Makes the device listing read <sys>/bus/usb/devices and the link open <dev>/tty<port name>.
// Both are copied; an empty one is unset again, so TARN_DEVICE_ROOT or the system's folder
// decides. false, and neither root changed, when `sys` is longer than LONGEST_SYSFS_ROOT or `dev`
// longer than LONGEST_DEVICE_ROOT. Host's thread only.
bool setRoots(const char *sys, const char *dev);

// The two folders in use, each a whole path.
struct Roots {
    char sys[LONGEST_SYSFS_ROOT + 1];
    char dev[LONGEST_DEVICE_ROOT + 1];
};

// The roots set, else <TARN_DEVICE_ROOT>/sys and <TARN_DEVICE_ROOT>/dev, else "/sys" and "/dev"
// (the variable is read at each call; an empty one counts as unset). false when the variable names
// a root longer than LONGEST_TREE_ROOT: then no device is listed and no port opens. Host's thread.
bool currentRoots(Roots &roots);

} // namespace tarn::platform::posix
