// What tools linked with the library's code (the tarn command) use beyond the nine exports: the
// port a listed device would be opened on, whether a link is open, and the progress observer
// (progress.h) that feeds their progress bars. Internal: no host of the shared library sees it,
// and nothing here changes what the exports do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/progress.h"
#include "tarn_device.h"

namespace tarn::ext {

// The device path the library opens for the device in listing slot `slot` (0 to 7) after the
// last nuboDevListDevices; empty when that slot has no port name, or the library cannot start.
std::string portPathOf(std::size_t slot);

// Whether a link is open now: false once it was closed or lost, or when the library cannot
// start.
bool linkIsOpen();

// The answer limit of the requests that follow: one that has had no answer `milliseconds` after
// its last byte went out ends with NUBO_DEV_ERR_LINK_LOST and closes the link, so that a late
// answer cannot complete the next request (the next link starts with the port emptied). 0: no
// limit, a request waits for as long as the link stays up. Replaces what TARN_ANSWER_TIMEOUT_MS
// set; at most MAX_ANSWER_LIMIT_MS (larger values are taken as that). false when the library
// cannot start. Host's thread, between requests.
bool setAnswerLimit(std::uint32_t milliseconds);
// Whether the last request that waited for an answer was ended by that limit.
bool answerLimitReached();

// This process's id, as temporary names carry it, and whether a process with an id runs now (one
// that may not be signalled or opened counts as running): for tools that remove what their own
// killed runs left.
std::uint32_t processId();
bool processRunning(std::uint32_t id);
// Whether `name` has the form the library reserves for temporary packages beside the package
// named `packageName` (NAME.tarn-DIGITS-DIGITS), which its pack passes over in that folder.
bool isTemporaryName(const std::string &name, const std::string &packageName);

// nuboDevCreatePackage with a choice: `emptyLeavesPath` has a tree without files leave whatever
// is at packagePath as it was (the result is NUBO_DEV_ERR_EMPTY_PACKAGE either way).
std::uint32_t createPackage(const char *packagePath, const char *sourceDir, bool emptyLeavesPath);

// posix builds only: where the device listing and the port opens look (the roots of a device
// tree such as `tarn-devsim --sysfs-tree` writes), and who else holds a port open.
//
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

// win32 builds only: whether a host of this library holds the link to the port of `path` in
// this session (the claim the library takes beside share mode 0, which Wine does not enforce),
// and the holder's process id in `holder` (0 when not known).
bool portClaimed(const std::string &path, std::uint32_t &holder);

} // namespace tarn::ext
