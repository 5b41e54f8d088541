// The package file itself: written under a name of its own beside the package path and moved
// onto that path only when it is whole, so a failure never touches what was there. Every layer,
// the fake included, uses the real file system for this.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "platform/file_identity.h"

namespace tarn::platform {

struct PackageFile {
    std::FILE *stream = nullptr;     // open for writing ("wb"), on the temporary file
    std::string finalPath;           // where the package goes (posix: a link's target)
    std::string temporaryPath;       // finalPath with a suffix of our own, in the same folder
    FileIdentity temporary{};        // the temporary file's identity
    std::optional<FileIdentity> old; // the file at finalPath before the call, if any
};

// Creates the temporary file beside `packagePath` (exclusively, with the permissions a new file
// gets) and fills `file`. Fails when the path names anything but a file or nothing (a folder, a
// device, a pipe; posix: also a link that leads nowhere), or when no file can be created there.
// Any thread.
bool createTemporaryPackage(const char *packagePath, PackageFile &file);

// Moves the closed temporary file onto the final path, replacing what was there (posix:
// rename; Windows: MoveFileExA with MOVEFILE_REPLACE_EXISTING). False when it cannot; the
// temporary file then still exists.
bool replaceWithPackage(const PackageFile &file);

// Removes the closed temporary file, and nothing else.
void removeTemporaryPackage(const PackageFile &file);

// The identity of the file or folder at `path`, links followed; false when there is none or it
// cannot be examined. Any thread.
bool pathIdentity(const char *path, FileIdentity &identity);

} // namespace tarn::platform
