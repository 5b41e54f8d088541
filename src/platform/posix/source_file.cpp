/*
 * Opens a regular file as a heap-allocated handle, which then serves identity checks, reads and
 * length queries until it is closed. The handle owns the descriptor, and reads advance the
 * descriptor's shared offset, so successive calls continue through the file.
 */
#include "platform/source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace tarn::platform {

struct SourceFile {
    int descriptor;
    // Taken from the fstat at opening, so isSourceFile compares memory alone and ignores later
    // changes to the path.
    FileIdentity identity;
};

SourceFile *openSourceFile(const char *path, std::uint64_t &length) {
    // O_NONBLOCK: opening a pipe would otherwise wait for a writer; O_NOCTTY: a terminal never
    // becomes ours.
    const int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        return nullptr;
    }
    struct stat status {};
    // O_NONBLOCK is the only status flag the open set, so clearing them all clears just it.
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0 ||
        fcntl(descriptor, F_SETFL, 0) != 0) {
        close(descriptor);
        return nullptr;
    }
    length = static_cast<std::uint64_t>(status.st_size);
    auto *file = new (std::nothrow) SourceFile{
        descriptor,
        {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)}};
    // No handle owns the descriptor yet, so it must be closed here; `length` has already been set.
    if (file == nullptr) {
        close(descriptor);
    }
    return file;
}

bool isSourceFile(SourceFile *file, const FileIdentity &identity) {
    return file->identity == identity;
}

std::size_t readSourceFile(SourceFile *file, void *buffer, std::size_t size, bool &failed) {
    auto *bytes = static_cast<unsigned char *>(buffer);
    std::size_t got = 0;
    // read may return less than asked: with size 10, a first count of 6 makes the next call ask
    // for 4 at offset 6.
    while (got < size) {
        const ssize_t count = read(file->descriptor, bytes + got, size - got);
        if (count > 0) {
            got += static_cast<std::size_t>(count);
        } else if (count == 0) {
            break;
        } else if (errno != EINTR) {
            // Set but never cleared, so the caller initialises it; bytes already read still count.
            failed = true;
            break;
        }
    }
    return got;
}

bool currentSourceLength(SourceFile *file, std::uint64_t &length) {
    struct stat status {};
    if (fstat(file->descriptor, &status) != 0 || status.st_size < 0) {
        return false;
    }
    length = static_cast<std::uint64_t>(status.st_size);
    return true;
}

void closeSourceFile(SourceFile *file) {
    close(file->descriptor);
    delete file;
}

} // namespace tarn::platform
