// Where the posix layer finds sysfs and the device nodes. Production reads "/sys" and "/dev", or
// <root>/sys and <root>/dev when the environment variable TARN_DEVICE_ROOT names a root (a tree
// such as `tarn-devsim --sysfs-tree` writes, so a host's own tests reach the simulator without
// root). Tests and tools may set the roots outright, which then wins over the variable.
#pragma once

namespace tarn::platform::posix {

// Makes the device listing read <root>/bus/usb/devices. `root` is copied; a root longer than the
// 1023 bytes a path may hold is refused and the root is left as it was. Host's thread only.
bool setSysfsRoot(const char *root);

// The root TARN_DEVICE_ROOT names, or nullptr when it is unset or empty. Read at each use, on the
// host's thread.
const char *environmentDeviceRoot();

} // namespace tarn::platform::posix
