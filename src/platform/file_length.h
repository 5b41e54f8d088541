// The size of an open file, past 2 GiB included.
#pragma once

#include <cstdint>
#include <cstdio>

namespace tarn::platform {

// Seeks to the end, reads the position as a 64-bit count and seeks back to the start
// (_fseeki64/_ftelli64 on win32, where long is 32 bits; fseeko/ftello on posix). -1 when the
// file cannot be measured. Any thread, on a file it owns.
std::int64_t fileLength(std::FILE *file);

} // namespace tarn::platform
