#include <algorithm>

#include "platform/fake/package_fakes.h"
#include "platform/source_file.h"

namespace tarn {

void fake::failOpenOf(const std::string &path) {
    packageFakes().unopenable.insert(path);
}

void fake::failReadOf(const std::string &path, std::size_t bytes) {
    packageFakes().failingReads[path] = bytes;
}

void fake::failDeflateInit(int count) {
    packageFakes().deflateInitFailures = count;
}

std::FILE *platform::openSourceFile(const char *path) {
    fake::PackageFakes &state = fake::packageFakes();
    if (state.unopenable.count(path) != 0) {
        return nullptr;
    }
    std::FILE *file = std::fopen(path, "rb");
    state.readsLeft.erase(file); // a stream address reused after an earlier fclose
    const auto failing = state.failingReads.find(path);
    if (file != nullptr && failing != state.failingReads.end()) {
        state.readsLeft[file] = failing->second;
    }
    return file;
}

std::size_t platform::readSourceFile(std::FILE *file, void *buffer, std::size_t size,
                                     bool &failed) {
    auto &readsLeft = fake::packageFakes().readsLeft;
    const auto limited = readsLeft.find(file);
    if (limited == readsLeft.end()) {
        const std::size_t count = std::fread(buffer, 1, size, file);
        failed = failed || (count < size && std::ferror(file) != 0);
        return count;
    }
    const std::size_t allowed = std::min(size, limited->second);
    const std::size_t count = std::fread(buffer, 1, allowed, file);
    limited->second -= count;
    if (allowed < size && count == allowed) {
        failed = true;
        readsLeft.erase(limited);
    }
    return count;
}

int platform::startDeflate(z_stream &stream, int level, int method, int windowBits, int memLevel,
                           int strategy) {
    int &failures = fake::packageFakes().deflateInitFailures;
    if (failures > 0) {
        --failures;
        return Z_MEM_ERROR;
    }
    return deflateInit2_(&stream, level, method, windowBits, memLevel, strategy, ZLIB_VERSION,
                         static_cast<int>(sizeof(z_stream)));
}

} // namespace tarn
