// What Linux adds to the POSIX package file: the package as an unnamed file (O_TMPFILE) linked
// into place through /proc, the replaced file's extended attributes, and early writeback.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/package_file.h"
#include "platform/posix/package_file_parts.h"

namespace tarn::platform {

namespace {

constexpr char ACCESS_ACL[] = "system.posix_acl_access";

std::string selfPath(int descriptor) {
    return "/proc/self/fd/" + std::to_string(descriptor);
}

// Attributes in other namespaces, such as user.*, are not carried over.
bool copiesAttribute(std::string_view name) {
    return name.starts_with("system.") || name.starts_with("security.");
}

// The access ACL decides who may open the file, so failing to copy it fails the whole copy. Other
// attributes may be refused or unsupported without stopping it.
bool mayPassOver(std::string_view name, int error) {
    return name != ACCESS_ACL && (error == EPERM || error == EACCES || error == ENOTSUP);
}

} // namespace

bool posix::copyAttributes(const char *oldPath, int descriptor) {
    const ssize_t size = llistxattr(oldPath, nullptr, 0);
    if (size <= 0) {
        // A file without attributes, or a file system that does not support them, leaves nothing
        // to copy and counts as success.
        return size == 0 || errno == ENOTSUP;
    }
    std::vector<char> names(static_cast<std::size_t>(size));
    const ssize_t listed = llistxattr(oldPath, names.data(), names.size());
    if (listed < 0) {
        return false;
    }
    for (std::size_t at = 0; at < static_cast<std::size_t>(listed);) {
        const char *name = names.data() + at;
        // The list is a run of names that each end in a zero byte, so the length plus one leads to
        // the next.
        at += std::strlen(name) + 1;
        if (!copiesAttribute(name)) {
            continue;
        }
        const ssize_t length = lgetxattr(oldPath, name, nullptr, 0);
        std::vector<char> value(length > 0 ? static_cast<std::size_t>(length) : 0);
        // When the size query fails, no second call is made, and errno still holds its error for
        // mayPassOver.
        const ssize_t got = length < 0 ? -1 : lgetxattr(oldPath, name, value.data(), value.size());
        if (got < 0 ||
            fsetxattr(descriptor, name, value.data(), static_cast<std::size_t>(got), 0) != 0) {
            if (!mayPassOver(name, errno)) {
                return false;
            }
        }
    }
    return true;
}

bool createUnnamed(PackageFile &file) {
    const int descriptor = openat(posix::folderOf(file), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC,
                                  posix::creationMode(file));
    if (descriptor < 0) {
        return false;
    }
    // Linked into place through /proc, which needs no privilege (AT_EMPTY_PATH does).
    struct stat status {};
    // Checks before anything is written that the /proc path works, since nameUnnamed has no other
    // way to give the file a name.
    if (stat(selfPath(descriptor).c_str(), &status) != 0) {
        close(descriptor);
        return false;
    }
    return posix::openStream(file, descriptor);
}

Made nameUnnamed(PackageFile &file, bool atFinalPath) {
    const int folder = atFinalPath ? posix::folderOf(file) : posix::madeOf(file);
    const char *name = atFinalPath ? file.baseName.c_str() : posix::PACKAGE_NAME;
    // The /proc entry is a symbolic link, and AT_SYMLINK_FOLLOW makes the link point to the file
    // behind it. linkat does not replace an existing name, so a file that appeared meanwhile
    // stays.
    if (linkat(AT_FDCWD, selfPath(fileno(file.stream)).c_str(), folder, name, AT_SYMLINK_FOLLOW) !=
        0) {
        return posix::madeFromErrno();
    }
    // Set only after the link succeeded, so a failed try leaves the flag as it was.
    file.atFinalPath = atFinalPath;
    return Made::Yes;
}

// Offset 0 with length 0 covers everything to the end of the file. Bytes still in the stream's own
// buffer are not included, and the result is dropped because this is only a head start.
void startWriteback(std::FILE *stream) {
    (void)sync_file_range(fileno(stream), 0, 0, SYNC_FILE_RANGE_WRITE);
}

} // namespace tarn::platform
