// What tools linked with the library's code (the tarn command) use beyond the nine exports: the
// port a listed device would be opened on, whether a link is open, the progress observer
// (progress.h) that feeds their progress bars, and the library's limits and device descriptions
// that they tell their users. Internal: no host of the shared library sees it,
// and nothing here changes what the exports do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/progress.h"
#include "tarn_device.h"

namespace tarn::ext {

// The most entries (files and folders) a package holds; the largest file it packs, in bytes.
extern const std::size_t MOST_PACKAGE_ENTRIES;
extern const std::uint64_t LARGEST_PACKED_FILE;
// A link whose device has sent nothing for longer than this many milliseconds is dropped.
extern const std::uint32_t SILENCE_LIMIT_MS;

// The description a device of `kind` (DEVICE_KIND_*) has for the listing to take it; empty for a
// kind it never lists.
std::string kindDescription(std::int32_t kind);
// Whether the listing takes a device whose whole description is `description`.
bool acceptedDescription(const std::string &description);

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

} // namespace tarn::ext
