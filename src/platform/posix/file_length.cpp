/*
 * Measures by seeking, so the caller's position is lost; a failed ftello passes its own -1
 * through.
 */
#include "platform/file_length.h"

#include <sys/types.h>

namespace tarn::platform {

std::int64_t fileLength(std::FILE *file) {
    if (fseeko(file, 0, SEEK_END) != 0) {
        return -1;
    }
    const off_t size = ftello(file);
    if (fseeko(file, 0, SEEK_SET) != 0) {
        return -1;
    }
    return static_cast<std::int64_t>(size);
}

} // namespace tarn::platform
