#include "platform/package_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace tarn::platform {

namespace {

constexpr int NAME_ATTEMPTS = 100;
std::atomic<unsigned> nameCounter{0};

FileIdentity identityOf(const struct stat &info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// Where the package goes: the path itself, or the file a link there leads to, so that a link
// keeps pointing at the package. False when the path holds anything but a file or nothing.
bool resolveFinalPath(const char *packagePath, PackageFile &file) {
    struct stat link {};
    if (lstat(packagePath, &link) != 0) {
        file.finalPath = packagePath;
        return errno == ENOENT;
    }
    if (S_ISLNK(link.st_mode)) {
        char target[PATH_MAX];
        if (realpath(packagePath, target) == nullptr) {
            return false;
        }
        file.finalPath = target;
    } else {
        file.finalPath = packagePath;
    }
    struct stat status {};
    if (stat(file.finalPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    file.old = identityOf(status);
    return true;
}

} // namespace

bool createTemporaryPackage(const char *packagePath, PackageFile &file) {
    if (!resolveFinalPath(packagePath, file)) {
        return false;
    }
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        file.temporaryPath = file.finalPath + ".tarn-" + std::to_string(getpid()) + "-" +
                             std::to_string(nameCounter++);
        // O_EXCL: never a file that someone else made; 0666 less the umask, as fopen gives.
        const int descriptor =
            open(file.temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return false;
        }
        struct stat status {};
        if (fstat(descriptor, &status) != 0 ||
            (file.stream = fdopen(descriptor, "wb")) == nullptr) {
            close(descriptor);
            unlink(file.temporaryPath.c_str());
            return false;
        }
        file.temporary = identityOf(status);
        return true;
    }
    return false;
}

bool replaceWithPackage(const PackageFile &file) {
    return rename(file.temporaryPath.c_str(), file.finalPath.c_str()) == 0;
}

void removeTemporaryPackage(const PackageFile &file) {
    unlink(file.temporaryPath.c_str());
}

bool pathIdentity(const char *path, FileIdentity &identity) {
    struct stat status {};
    if (stat(path, &status) != 0) {
        return false;
    }
    identity = identityOf(status);
    return true;
}

} // namespace tarn::platform
