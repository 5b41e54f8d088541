/*
 * Starts a zlib compression stream, after first using up the scripted number of failures.
 */
#include <atomic>

#include "platform/deflate_start.h"
#include "platform/fake/package_fakes.h"

namespace tarn {

int platform::startDeflate(z_stream &stream, int level, int method, int windowBits, int memLevel,
                           int strategy) {
    std::atomic<int> &failures = fake::packageFakes().deflateInitFailures;
    for (int left = failures.load(); left > 0;) {
        // A failed exchange reloads `left`, so threads racing for the last failure cannot both
        // take it: the loser sees 0 and goes on to zlib.
        if (failures.compare_exchange_weak(left, left - 1)) {
            return Z_MEM_ERROR;
        }
    }
    return deflateInit2_(&stream, level, method, windowBits, memLevel, strategy, ZLIB_VERSION,
                         static_cast<int>(sizeof(z_stream)));
}

} // namespace tarn
