#include "platform/source_file.h"

#include <sys/stat.h>

namespace tarn::platform {

std::FILE *openSourceFile(const char *path) {
    struct stat info {};
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) {
        return nullptr;
    }
    std::FILE *file = std::fopen(path, "rb");
    // Every read asks for a whole block, so a stream buffer would only add a copy and an
    // allocation per file.
    if (file != nullptr) {
        std::setvbuf(file, nullptr, _IONBF, 0);
    }
    return file;
}

std::size_t readSourceFile(std::FILE *file, void *buffer, std::size_t size, bool &failed) {
    const std::size_t count = std::fread(buffer, 1, size, file);
    if (count < size && std::ferror(file) != 0) {
        failed = true;
    }
    return count;
}

int startDeflate(z_stream &stream, int level, int method, int windowBits, int memLevel,
                 int strategy) {
    return deflateInit2_(&stream, level, method, windowBits, memLevel, strategy, ZLIB_VERSION,
                         static_cast<int>(sizeof(z_stream)));
}

} // namespace tarn::platform
