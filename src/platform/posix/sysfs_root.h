// Where the posix layer finds sysfs. Production reads "/sys"; tests lay out a tree of their own and
// point the layer at it. The library itself never calls this.
#pragma once

namespace tarn::platform::posix {

// Makes the device listing read <root>/bus/usb/devices. `root` is copied; a root longer than the
// 1023 bytes a path may hold is refused and the root is left as it was. Host's thread only.
bool setSysfsRoot(const char *root);

} // namespace tarn::platform::posix
