/*
 * Measures a file by seeking to its end, then rewinds it to the start; -1 on failure.
 */
#include "platform/file_length.h"

namespace tarn::platform {

std::int64_t fileLength(std::FILE *file) {
    if (_fseeki64(file, 0, SEEK_END) != 0) {
        return -1;
    }
    const std::int64_t size = _ftelli64(file);
    if (_fseeki64(file, 0, SEEK_SET) != 0) {
        return -1;
    }
    return size;
}

} // namespace tarn::platform
