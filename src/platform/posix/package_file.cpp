#include "platform/package_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/posix/package_file_parts.h"

namespace tarn::platform {

using posix::creationMode;
using posix::folderOf;
using posix::madeFromErrno;
using posix::madeOf;
using posix::openStream;
using posix::PACKAGE_NAME;

namespace {

constexpr mode_t NEW_FILE_MODE = 0666; // less the umask, as fopen gives
constexpr mode_t PRIVATE_MODE = 0600;
constexpr mode_t PRIVATE_FOLDER_MODE = 0700;
constexpr mode_t MODE_BITS = 07777;
constexpr mode_t PERMISSION_BITS = 0777;
// What a private folder holds: the tag that says whose it is, and the package while it has no
// other name (posix::PACKAGE_NAME).
constexpr char TAG_NAME[] = "tag";
constexpr std::string_view TAG_TEXT = "tarn temporary package\n";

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
    struct stat old {};
    if (stat(file.finalPath.c_str(), &old) != 0) {
        return false;
    }
    if (!S_ISREG(old.st_mode)) {
        errno = EISDIR; // anything but a file: no cause a caller acts on
        return false;
    }
    file.old = identityOf(old);
    return true;
}

bool writeTag(int folder) {
    const int tag = openat(folder, TAG_NAME, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           PRIVATE_MODE);
    if (tag < 0) {
        return false;
    }
    const bool written =
        write(tag, TAG_TEXT.data(), TAG_TEXT.size()) == static_cast<ssize_t>(TAG_TEXT.size());
    return close(tag) == 0 && written;
}

bool hasTag(int folder) {
    const int tag = openat(folder, TAG_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (tag < 0) {
        return false;
    }
    char text[TAG_TEXT.size() + 1];
    const ssize_t got = read(tag, text, sizeof text);
    close(tag);
    return got == static_cast<ssize_t>(TAG_TEXT.size()) &&
           std::string_view(text, TAG_TEXT.size()) == TAG_TEXT;
}

// Whether the folder open at `folder` is one this user made private: owned by us, 0700.
bool isOurPrivateFolder(int folder) {
    struct stat status {};
    return fstat(folder, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
           (status.st_mode & PERMISSION_BITS) == PRIVATE_FOLDER_MODE;
}

// Whether the private folder holds the tag and at most the package, both files of ours.
bool holdsOnlyOurs(int folder) {
    const int listed = dup(folder);
    DIR *directory = listed >= 0 ? fdopendir(listed) : nullptr;
    if (directory == nullptr) {
        if (listed >= 0) {
            close(listed);
        }
        return false;
    }
    bool ours = true;
    while (const dirent *entry = readdir(directory)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        struct stat status {};
        ours = ours && (name == TAG_NAME || name == PACKAGE_NAME) &&
               fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISREG(status.st_mode) && status.st_uid == geteuid();
    }
    closedir(directory);
    return ours;
}

// Removes the private folder `name` open at `made`, its package and tag first, if the name
// still leads to that folder.
void removePrivateFolder(int folder, int made, const char *name) {
    unlinkat(made, PACKAGE_NAME, 0);
    unlinkat(made, TAG_NAME, 0);
    struct stat named {};
    struct stat opened {};
    if (fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(made, &opened) == 0 &&
        identityOf(named) == identityOf(opened)) {
        unlinkat(folder, name, AT_REMOVEDIR);
    }
}

// The private folder `name`, made now, opened without following a link, made 0700 whatever the
// umask, locked and tagged; -1 with the made folder gone when any step fails.
int makePrivateFolder(int folder, const char *name) {
    const int made = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (made < 0) {
        return -1;
    }
    struct stat status {};
    // Another user may have swapped the name already: then it is theirs, not ours to remove.
    if (fstat(made, &status) != 0 || status.st_uid != geteuid()) {
        close(made);
        return -1;
    }
    // A sweep may hold the lock a moment while it looks inside; it finds no tag and leaves it.
    if (fchmod(made, PRIVATE_FOLDER_MODE) != 0 || flock(made, LOCK_EX) != 0 || !writeTag(made)) {
        removePrivateFolder(folder, made, name);
        close(made);
        return -1;
    }
    return made;
}

// What the replaced file had: its owner where we may give it (the group alone when only that
// is allowed), its attributes, then its mode, last, as chown clears the set-id bits.
bool takeOver(const PackageFile &file, int descriptor) {
    struct stat old {};
    if (lstat(file.finalPath.c_str(), &old) != 0) {
        return errno == ENOENT; // gone meanwhile: the package is new after all
    }
    if (!S_ISREG(old.st_mode)) {
        return false;
    }
    if (fchown(descriptor, old.st_uid, old.st_gid) != 0) {
        (void)fchown(descriptor, static_cast<uid_t>(-1), old.st_gid);
    }
    return posix::copyAttributes(file.finalPath.c_str(), descriptor) &&
           fchmod(descriptor, old.st_mode & MODE_BITS) == 0;
}

void closeHandles(PackageFile &file) {
    if (file.madeHandle >= 0) {
        removePrivateFolder(folderOf(file), madeOf(file), file.temporaryName.c_str());
        close(madeOf(file)); // the lock goes with it
        file.madeHandle = -1;
    }
    file.temporaryName.clear();
    if (file.folderHandle >= 0) {
        close(folderOf(file));
        file.folderHandle = -1;
    }
}

} // namespace

int posix::folderOf(const PackageFile &file) {
    return static_cast<int>(file.folderHandle);
}

int posix::madeOf(const PackageFile &file) {
    return static_cast<int>(file.madeHandle);
}

// The stream on a new package descriptor, and its identity; false, the descriptor closed, when
// either cannot be had.
bool posix::openStream(PackageFile &file, int descriptor) {
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || (file.stream = fdopen(descriptor, "wb")) == nullptr) {
        close(descriptor);
        return false;
    }
    file.temporary = identityOf(status);
    return true;
}

// A replacing package is private until it has the old file's mode: never more open than the
// file it replaces, which may be 0600.
mode_t posix::creationMode(const PackageFile &file) {
    return file.old ? PRIVATE_MODE : NEW_FILE_MODE;
}

Made posix::madeFromErrno() {
    if (errno == EEXIST) {
        return Made::NameTaken;
    }
    return errno == ENAMETOOLONG ? Made::NameTooLong : Made::No;
}

Made openPackageTarget(const char *packagePath, PackageFile &file) {
    if (!resolveFinalPath(packagePath, file)) {
        return errno == ENAMETOOLONG ? Made::NameTooLong : Made::No;
    }
    splitFinalPath(file);
    const int folder = open(file.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    file.folderHandle = folder;
    return folder >= 0 ? Made::Yes : Made::No;
}

Made createExclusive(PackageFile &file, const std::string &name) {
    // The name is kept first: once the folder exists nothing may fail before it can be removed.
    file.temporaryName = name;
    if (mkdirat(folderOf(file), name.c_str(), PRIVATE_FOLDER_MODE) != 0) {
        const Made made = madeFromErrno();
        file.temporaryName.clear();
        return made;
    }
    const int made = makePrivateFolder(folderOf(file), name.c_str());
    if (made < 0) {
        file.temporaryName.clear();
        return Made::No;
    }
    file.madeHandle = made;
    if (file.stream != nullptr) {
        return Made::Yes;
    }
    const int descriptor =
        openat(made, PACKAGE_NAME, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
               creationMode(file));
    if (descriptor < 0 || !openStream(file, descriptor)) {
        closeHandles(file);
        return Made::No;
    }
    return Made::Yes;
}

bool readyPackage(PackageFile &file) {
    const int descriptor = fileno(file.stream);
    return std::fflush(file.stream) == 0 && std::ferror(file.stream) == 0 &&
           (!file.old || takeOver(file, descriptor)) && fsync(descriptor) == 0;
}

bool finishPackage(PackageFile &file, bool keep) {
    bool kept = keep;
    if (kept && !file.atFinalPath) {
        kept = file.madeHandle >= 0 &&
               renameat(madeOf(file), PACKAGE_NAME, folderOf(file), file.baseName.c_str()) == 0;
    }
    kept = kept && fsync(folderOf(file)) == 0;
    if (file.stream != nullptr) {
        kept = std::fclose(file.stream) == 0 && kept;
        file.stream = nullptr;
    }
    closeHandles(file);
    return kept;
}

bool removeIfAbandoned(const PackageFile &file, const char *name) {
    const int made = openat(folderOf(file), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (made < 0) {
        return false;
    }
    const bool abandoned = isOurPrivateFolder(made) && flock(made, LOCK_EX | LOCK_NB) == 0 &&
                           hasTag(made) && holdsOnlyOurs(made);
    if (abandoned) {
        removePrivateFolder(folderOf(file), made, name);
    }
    close(made);
    return abandoned;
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
