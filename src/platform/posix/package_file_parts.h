// What the POSIX half of the package file shares with the half a system adds of its own
// (platform/linux/unnamed_package.cpp: unnamed files, attributes, writeback).
#pragma once

#include <sys/types.h>

#include "platform/package_file.h"

namespace tarn::platform::posix {

// The package's name inside the private folder while it has no other.
inline constexpr char PACKAGE_NAME[] = "package";

int folderOf(const PackageFile &file);
int madeOf(const PackageFile &file);
// The stream on a new package descriptor, and its identity; false, the descriptor closed, when
// either cannot be had.
bool openStream(PackageFile &file, int descriptor);
// A replacing package is private until it has the old file's mode: never more open than the
// file it replaces, which may be 0600.
mode_t creationMode(const PackageFile &file);
// The Made that errno stands for after a failed creation or link.
Made madeFromErrno();

// Gives the open package `descriptor` the extended attributes of the file at `oldPath` that it
// takes over: the access ACL, which must be kept, and the other system.* and security.* ones,
// kept where we may set them. False when one that must be kept cannot be.
bool copyAttributes(const char *oldPath, int descriptor);

} // namespace tarn::platform::posix
