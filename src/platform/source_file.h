// Reading the source files of a package. Opening judges what was opened, not what a path named a
// moment before, so a file swapped for a pipe cannot hang a pack.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file_identity.h"

namespace tarn::platform {

struct SourceFile;

// Opens `path` for reading without waiting (posix: O_NONBLOCK, cleared again once fstat has
// shown a regular file; Windows: CreateFileW of its wide form, then GetFileType must say
// FILE_TYPE_DISK), links followed, and sets `length` from the opened file. Returns nullptr when the
// file cannot be opened or is no regular file (a pipe, a device, a folder). Any thread; each file
// is used by one thread at a time.
SourceFile *openSourceFile(const char *path, std::uint64_t &length);

// Whether the open file is the file with this identity. Windows compares the file index first
// and asks for the volume serial number only when it matches: that question costs about half a
// millisecond per file under Wine.
bool isSourceFile(SourceFile *file, const FileIdentity &identity);

// Reads up to `size` bytes; fewer only at the end of the file or on an error, which sets
// `failed`.
std::size_t readSourceFile(SourceFile *file, void *buffer, std::size_t size, bool &failed);

// The file's length now, from the open file; false when it cannot be examined.
bool currentSourceLength(SourceFile *file, std::uint64_t &length);

void closeSourceFile(SourceFile *file);

} // namespace tarn::platform
