// The package file itself: written where no one else can open, swap or find it, and put in
// place at the package path only when it is whole and on the disk, so a failure never touches
// what was there. The names, their tries and the sweep of what killed packs left belong to
// package/temporary_package.h; this layer only makes, names, keeps and proves. Every layer, the
// fake included, uses the real file system for this.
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
    std::string temporaryName;       // the name made in `folder` for the package, while it lives
    FileIdentity temporary{};        // the identity of the file being written
    std::optional<FileIdentity> old; // the file at finalPath before the call, if any
    std::intptr_t folderHandle = -1; // posix: the folder, open from the start to the end
    std::intptr_t madeHandle = -1;   // posix: the private folder made as temporaryName, locked
    bool atFinalPath = false;        // posix: the unnamed file was linked at finalPath itself
};

// What an exclusive creation gave.
enum class Made { Yes, NameTaken, NameTooLong, No };

// Learns where the package goes and what is there now, and opens that folder. No (NameTooLong
// for a name the file system refuses as too long) when the path names anything but a file or
// nothing (a folder, a device, a pipe; posix: also a link that leads nowhere), or the folder
// cannot be opened; finishPackage then ends what was opened. Any thread.
Made openPackageTarget(const char *packagePath, PackageFile &file);

// posix: the package as an unnamed file in the folder (O_TMPFILE), where the kernel, the file
// system and /proc allow; false otherwise, and always on Windows. A package that replaces a file
// is private (0600) until finishPackage gives it what the old one had; a new one 0666 less the
// umask.
bool createUnnamed(PackageFile &file);

// Creates `name` in the folder exclusively, never through a link, and sets temporaryName.
// posix: a private folder (0700) that this process locks for its whole life and tags as a
// package's, holding the package file when none is open yet (where there are no unnamed files).
// Windows: the package file itself (CREATE_NEW), shared for reading alone and marked for
// deletion while it is written, so the system removes it when a killed process's handles close.
Made createExclusive(PackageFile &file, const std::string &name);

// posix: links the unnamed file at the final path (`atFinalPath`, no old file) or into the
// private folder made by createExclusive. Yes, NameTaken when the final path appeared meanwhile.
Made nameUnnamed(PackageFile &file, bool atFinalPath);

// Starts putting on the disk what the stream has written so far, without waiting for it (posix:
// sync_file_range; Windows: nothing), so the flush before the package is seen has little left.
void startWriteback(std::FILE *stream);

// Makes the whole package ready to be seen: its buffered bytes written, the replaced file's
// owner and group (where this process may give them), mode and access ACL with the other
// system.* and security.* attributes it may set (Windows: the replaced file's DACL) given to it,
// and every byte flushed to the disk. False when any of that fails.
bool readyPackage(PackageFile &file);

// Ends the file (or only the folder, when none was made): with `keep`, puts the ready package at
// the final path, replacing what was there (posix: unless it was linked there already), and flushes
// the folder; without, drops it. The stream is closed and the private name removed either way. True
// when it was kept and every step succeeded; otherwise nothing of it is left and the final path
// holds what it held.
bool finishPackage(PackageFile &file, bool keep);

// Removes the item `name` of the folder when it is provably a temporary package that this code
// made and that no process holds: posix, a private folder owned by this user, carrying the tag,
// whose lock nobody holds. False, and the item untouched, for anything else (always on Windows,
// where the deletion mark leaves nothing to remove).
bool removeIfAbandoned(const PackageFile &file, const char *name);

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
