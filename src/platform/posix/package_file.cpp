#include "platform/package_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace tarn::platform {

namespace {

constexpr int NAME_ATTEMPTS = 100;
constexpr mode_t NEW_FILE_MODE = 0666; // less the umask, as fopen gives
constexpr mode_t PRIVATE_MODE = 0600;
constexpr mode_t MODE_BITS = 07777;
std::atomic<unsigned> nameCounter{0};

FileIdentity identityOf(const struct stat &info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

void splitFinalPath(PackageFile &file) {
    const std::size_t slash = file.finalPath.rfind('/');
    file.folder = slash == std::string::npos ? "." : file.finalPath.substr(0, slash);
    if (file.folder.empty()) {
        file.folder = "/";
    }
    file.baseName = slash == std::string::npos ? file.finalPath : file.finalPath.substr(slash + 1);
}

// Where the package goes: the path itself, or the file a link there leads to, so that a link
// keeps pointing at the package. False when the path holds anything but a file or nothing.
bool resolveFinalPath(const char *packagePath, PackageFile &file, struct stat &old) {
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
    if (stat(file.finalPath.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) {
        return false;
    }
    file.old = identityOf(old);
    return true;
}

std::string temporaryName(const PackageFile &file) {
    return file.finalPath + ".tarn-" + std::to_string(getpid()) + "-" +
           std::to_string(nameCounter++);
}

std::string selfPath(int descriptor) {
    return "/proc/self/fd/" + std::to_string(descriptor);
}

// The unnamed file, or -1 where the kernel or the file system has none, or where it could not
// be linked into place without privileges (no /proc).
int openUnnamed(const PackageFile &file, mode_t mode) {
    const int descriptor = open(file.folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    struct stat status {};
    if (descriptor >= 0 && stat(selfPath(descriptor).c_str(), &status) != 0) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

int openNamed(PackageFile &file, mode_t mode) {
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        file.temporaryPath = temporaryName(file);
        // O_EXCL: never a file that someone else made.
        const int descriptor =
            open(file.temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (descriptor >= 0 || errno != EEXIST) {
            if (descriptor < 0) {
                file.temporaryPath.clear();
            }
            return descriptor;
        }
    }
    file.temporaryPath.clear();
    return -1;
}

// The replaced file's owner where we may give it (the group alone when only that is allowed),
// then its mode: chown clears the set-id bits, so the mode comes last.
void takeOver(int descriptor, const struct stat &old) {
    if (fchown(descriptor, old.st_uid, old.st_gid) != 0) {
        (void)fchown(descriptor, static_cast<uid_t>(-1), old.st_gid);
    }
    (void)fchmod(descriptor, old.st_mode & MODE_BITS);
}

void discard(PackageFile &file) {
    if (!file.temporaryPath.empty()) {
        unlink(file.temporaryPath.c_str());
        file.temporaryPath.clear();
    }
}

// Gives the unnamed file a name through /proc, which needs no privilege (AT_EMPTY_PATH does).
bool linkUnnamed(int descriptor, const std::string &path) {
    return linkat(AT_FDCWD, selfPath(descriptor).c_str(), AT_FDCWD, path.c_str(),
                  AT_SYMLINK_FOLLOW) == 0;
}

// A new package is linked at the final path at once; one that replaces a file is linked under a
// temporary name and renamed over it, as a link cannot replace.
bool placeUnnamed(PackageFile &file, int descriptor) {
    if (!file.old && linkUnnamed(descriptor, file.finalPath)) {
        return true;
    }
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        file.temporaryPath = temporaryName(file);
        if (linkUnnamed(descriptor, file.temporaryPath)) {
            const bool renamed = rename(file.temporaryPath.c_str(), file.finalPath.c_str()) == 0;
            if (renamed) {
                file.temporaryPath.clear();
            }
            return renamed;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    file.temporaryPath.clear();
    return false;
}

} // namespace

bool createTemporaryPackage(const char *packagePath, PackageFile &file) {
    struct stat old {};
    if (!resolveFinalPath(packagePath, file, old)) {
        return false;
    }
    splitFinalPath(file);
    // A replacing package is private until it has the old file's mode: never more open than
    // the file it replaces, which may be 0600.
    const mode_t mode = file.old ? PRIVATE_MODE : NEW_FILE_MODE;
    int descriptor = openUnnamed(file, mode);
    if (descriptor < 0) {
        descriptor = openNamed(file, mode);
    }
    if (descriptor < 0) {
        return false;
    }
    if (file.old) {
        takeOver(descriptor, old);
    }
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || (file.stream = fdopen(descriptor, "wb")) == nullptr) {
        close(descriptor);
        discard(file);
        return false;
    }
    file.temporary = identityOf(status);
    return true;
}

bool finishPackage(PackageFile &file, bool keep) {
    const bool unnamed = file.temporaryPath.empty();
    bool kept = keep && std::fflush(file.stream) == 0 && std::ferror(file.stream) == 0;
    if (kept && unnamed) {
        kept = placeUnnamed(file, fileno(file.stream));
    }
    kept = std::fclose(file.stream) == 0 && kept;
    file.stream = nullptr;
    if (kept && !unnamed && rename(file.temporaryPath.c_str(), file.finalPath.c_str()) == 0) {
        file.temporaryPath.clear();
    } else if (!unnamed) {
        kept = false;
    }
    discard(file);
    return kept;
}

bool pathIdentity(const char *path, FileIdentity &identity) {
    struct stat status {};
    if (stat(path, &status) != 0) {
        return false;
    }
    identity = identityOf(status);
    return true;
}

bool sameFileName(const char *a, const char *b) {
    return std::strcmp(a, b) == 0;
}

bool processRunning(std::uint32_t processId) {
    const auto pid = static_cast<pid_t>(processId);
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

std::uint32_t currentProcessId() {
    return static_cast<std::uint32_t>(getpid());
}

} // namespace tarn::platform
