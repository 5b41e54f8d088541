// Starting a compressor. The zlib start sits behind the seam so the fake can make it fail.
#pragma once

#include <zlib.h>

namespace tarn::platform {

// deflateInit2_(stream, level, method, windowBits, memLevel, strategy, ZLIB_VERSION,
// sizeof(z_stream)): zlib's own result, Z_OK on success (Z_MEM_ERROR when memory is short).
int startDeflate(z_stream &stream, int level, int method, int windowBits, int memLevel,
                 int strategy);

} // namespace tarn::platform
