// Reading the source files of a package, and starting their compressor. Both are stdio and zlib
// on every system; they sit behind the seam so the fake can make them fail.
#pragma once

#include <cstddef>
#include <cstdio>

#include <zlib.h>

namespace tarn::platform {

// fopen(path, "rb") of a regular file (stat, links followed). Returns nullptr when the file
// cannot be opened or is no regular file: opening a FIFO would wait for a writer for ever, and a
// device such as /dev/zero never ends. The caller seeks it with fseek/ftell and closes it with
// fclose. Host thread only.
std::FILE *openSourceFile(const char *path);

// fread(buffer, 1, size, file): the number of bytes read, up to `size`. Sets `failed` when the
// read stopped on an error (ferror) rather than at the end of the file.
std::size_t readSourceFile(std::FILE *file, void *buffer, std::size_t size, bool &failed);

// deflateInit2_(stream, level, method, windowBits, memLevel, strategy, ZLIB_VERSION,
// sizeof(z_stream)): zlib's own result, Z_OK on success (Z_MEM_ERROR when memory is short).
int startDeflate(z_stream &stream, int level, int method, int windowBits, int memLevel,
                 int strategy);

} // namespace tarn::platform
