// The one owner of the temporary package: the names it is made under beside the package
// (NAME.tarn-PID-N, reserved in the package's folder), the tries for a free one, their parse for
// the walk, and the sweep of those that killed packs left. The platform layer makes, names and
// proves; only what it proves ours and abandoned is removed.
#pragma once

#include <string>

#include "platform/package_file.h"

namespace tarn {

// Whether `name` has the form of a temporary package beside the package named `packageName`:
// that name, ".tarn-", digits, "-", digits (Windows: the name compared case-insensitively). The
// walk passes over every such name in the package's folder.
bool isTemporaryName(const char *name, const std::string &packageName);

// Opens the package's folder, removes the temporary packages there that are provably this
// code's and abandoned, naming every other temporary-looking item to the progress observer, and
// creates the file the package is written to: unnamed where the system allows, otherwise under a
// free temporary name. A package name too long for that is told to the observer. False, nothing
// left, when the package cannot be created.
bool createTemporaryPackage(const char *packagePath, platform::PackageFile &file);

// Ends the package file: with `keep`, makes it durable and puts it at the package path
// (linking an unnamed one there, or under a temporary name first when it replaces a file);
// without, drops it. True when it was kept and every step succeeded.
bool endTemporaryPackage(platform::PackageFile &file, bool keep);

} // namespace tarn
