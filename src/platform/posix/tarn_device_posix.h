// What tools linked with the library's code use of the posix layer alone, beside
// bridge/tarn_device_ext.h: where the device listing and the port opens look (the roots of a
// device tree such as `tarn-devsim --sysfs-tree` writes), and who else holds a port open. Only a
// posix tool includes it; builds for other systems neither declare nor define it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarn::ext {

// setRoots: the listing reads <sys>/bus/usb/devices, the port opens <dev>/tty<port name>; false,
// and neither changed, when a root would not fit the paths built on it. treeRootFits: whether
// TARN_DEVICE_ROOT, if set, names a root that fits. LONGEST_TREE_ROOT: the longest tree root
// (<root>/sys and <root>/dev) that fits. Host's thread, before listing.
extern const std::size_t LONGEST_TREE_ROOT;
bool setRoots(const char *sys, const char *dev);
bool treeRootFits();
// The ids of the processes other than this one that hold the tty at `path` open, as the
// library's port open finds them.
std::vector<std::uint32_t> portHolders(const std::string &path);

} // namespace tarn::ext
