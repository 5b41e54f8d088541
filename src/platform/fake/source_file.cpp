/*
 * Serves package sources from the real file system and injects the faults a test has scripted for
 * a path. Opening looks the path up in the shared packageFakes state and copies its read limit and
 * resize into the handle, so a script set later does not reach a handle already open. Each read
 * applies the limit first and the resize after its bytes have been delivered.
 */
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/fake/package_fakes.h"
#include "platform/file_length.h"
#include "platform/package_file.h"
#include "platform/source_file.h"

namespace tarn {

// The real file, read through stdio, with the scripted faults of its path.
struct platform::SourceFile {
    std::FILE *stream;
    std::string path;
    FileIdentity identity;
    std::optional<std::size_t> readsLeft; // reads fail once these bytes are delivered
    std::optional<fake::Resize> resize;
    std::uint64_t delivered = 0;
};

void fake::failOpenOf(const std::string &path) {
    packageFakes().unopenable.insert(path);
}

void fake::failReadOf(const std::string &path, std::size_t bytes) {
    packageFakes().failingReads[path] = bytes;
}

void fake::resizeWhileRead(const std::string &path, std::size_t bytes, std::uint64_t newLength) {
    packageFakes().resizes[path] = Resize{bytes, newLength};
}

void fake::failDeflateInit(int count) {
    packageFakes().deflateInitFailures = count;
}

namespace {

// Returns a copy, so each handle counts down on its own and the map entry stays for the next open
// of the same path.
template <typename Map> auto scripted(const Map &map, const std::string &path) {
    const auto found = map.find(path);
    return found == map.end() ? std::nullopt : std::optional(found->second);
}

} // namespace

platform::SourceFile *platform::openSourceFile(const char *path, std::uint64_t &length) {
    const fake::PackageFakes &state = fake::packageFakes();
    if (state.unopenable.count(path) != 0) {
        return nullptr;
    }
    std::error_code error;
    FileIdentity identity{};
    if (!std::filesystem::is_regular_file(path, error) || !pathIdentity(path, identity)) {
        return nullptr;
    }
    std::FILE *stream = std::fopen(path, "rb");
    if (stream == nullptr) {
        return nullptr;
    }
    const std::int64_t measured = fileLength(stream);
    if (measured < 0) {
        std::fclose(stream);
        return nullptr;
    }
    // Set only once every check has passed; a failed open leaves the caller's length as it was.
    length = static_cast<std::uint64_t>(measured);
    return new SourceFile{stream, path, identity, scripted(state.failingReads, path),
                          scripted(state.resizes, path)};
}

bool platform::isSourceFile(SourceFile *file, const FileIdentity &identity) {
    return file->identity == identity;
}

std::size_t platform::readSourceFile(SourceFile *file, void *buffer, std::size_t size,
                                     bool &failed) {
    // With 10 bytes left, a request for 16 reads at most 10 and fails because 10 < 16, while a
    // request for exactly 10 succeeds and the next non-empty one fails.
    const std::size_t allowed = file->readsLeft ? std::min(size, *file->readsLeft) : size;
    const std::size_t count = std::fread(buffer, 1, allowed, file->stream);
    // A failure the caller already holds is kept. A short count at the end of the file is no
    // failure, since ferror stays zero there.
    failed = failed || (count < allowed && std::ferror(file->stream) != 0);
    if (file->readsLeft) {
        *file->readsLeft -= count;
        failed = failed || allowed < size;
    }
    file->delivered += count;
    // The reset makes this happen once per handle. A threshold of 0 is met by the first read.
    if (file->resize && file->delivered >= file->resize->afterBytes) {
        std::error_code error;
        std::filesystem::resize_file(file->path, file->resize->newLength, error);
        file->resize.reset();
    }
    return count;
}

bool platform::currentSourceLength(SourceFile *file, std::uint64_t &length) {
    std::error_code error;
    // Asks the path and not the open stream, so a resize made during the reads shows here.
    length = std::filesystem::file_size(file->path, error);
    return !error;
}

void platform::closeSourceFile(SourceFile *file) {
    std::fclose(file->stream);
    delete file;
}

} // namespace tarn
