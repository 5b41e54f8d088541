#include "platform/deflate_start.h"

namespace tarn::platform {

int startDeflate(z_stream &stream, int level, int method, int windowBits, int memLevel,
                 int strategy) {
    return deflateInit2_(&stream, level, method, windowBits, memLevel, strategy, ZLIB_VERSION,
                         static_cast<int>(sizeof(z_stream)));
}

} // namespace tarn::platform
