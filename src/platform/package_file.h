// The package file itself: written where no one can open it or find it left behind, and put in
// place at the package path only when it is whole, so a failure never touches what was there.
// Every layer, the fake included, uses the real file system for this.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/file_identity.h"

namespace tarn::platform {

struct PackageFile {
    std::FILE *stream = nullptr;     // open for writing ("wb"), on the file being written
    std::string finalPath;           // where the package goes (posix: a link's target)
    std::string folder;              // the folder of finalPath ("." when it names none)
    std::string baseName;            // finalPath's last component
    std::string temporaryPath;       // the file being written, while it has a name
    FileIdentity temporary{};        // the identity of the file being written
    std::optional<FileIdentity> old; // the file at finalPath before the call, if any
};

// Creates the file the package is written to, beside `packagePath`, and fills `file`.
// posix: an unnamed file in the target folder (O_TMPFILE), or where the file system has none a
// file named finalPath + ".tarn-PID-N", created exclusively. Windows: that named file, marked
// for deletion while it is written, so that a process that is killed leaves nothing behind. A
// package that replaces a file gets that file's mode (posix: and owner, where permitted) from
// the start; a new one 0666 less the umask. Fails when the path names anything but a file or
// nothing (a folder, a device, a pipe; posix: also a link that leads nowhere), or when no file
// can be created there. Any thread.
bool createTemporaryPackage(const char *packagePath, PackageFile &file);

// Ends the file: with `keep`, flushes it and puts it at the final path, replacing what was there
// (posix: linkat and rename; Windows: the deletion mark cleared, then MoveFileExA with
// MOVEFILE_REPLACE_EXISTING), and closes it; without, closes and removes it. True when it was
// kept and every step succeeded; false otherwise, and then nothing of it is left and the final
// path holds what it held (posix: but for a close that fails after the link, which a local file
// system does not do once the flush succeeded).
bool finishPackage(PackageFile &file, bool keep);

// The identity of the file or folder at `path`, links followed; false when there is none or it
// cannot be examined. Any thread.
bool pathIdentity(const char *path, FileIdentity &identity);

// Whether two names of one folder's listing name the same item (Windows: case-insensitively).
bool sameFileName(const char *a, const char *b);

// Whether a process with this id runs now (one we may not signal counts as running).
bool processRunning(std::uint32_t processId);

// This process's id, as temporary names carry it.
std::uint32_t currentProcessId();

} // namespace tarn::platform
