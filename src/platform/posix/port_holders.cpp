#include "platform/posix/port_holders.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarn::platform::posix {

namespace {

// The process id a /proc entry names, or 0 for every other entry.
pid_t processOf(const char *name) {
    char *end = nullptr;
    const long pid = std::strtol(name, &end, 10);
    return *end == '\0' && pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

// Whether descriptor `name` of the fd directory `fds` is the character device `device`. The link
// text comes from /proc alone; only a node under /dev is stat'ed, which follows the link to the
// descriptor's own file, whatever path it was opened by.
bool isDevice(int fds, const char *name, dev_t device) {
    static constexpr char DEV[] = "/dev/";
    char text[sizeof DEV - 1];
    const ssize_t length = ::readlinkat(fds, name, text, sizeof text);
    struct stat info {};
    return length == static_cast<ssize_t>(sizeof text) &&
           std::memcmp(text, DEV, sizeof text) == 0 && ::fstatat(fds, name, &info, 0) == 0 &&
           S_ISCHR(info.st_mode) && info.st_rdev == device;
}

bool holds(const char *procRoot, pid_t pid, dev_t device) {
    char path[PATH_MAX];
    std::snprintf(path, sizeof path, "%s/%d/fd", procRoot, static_cast<int>(pid));
    DIR *fds = ::opendir(path);
    if (fds == nullptr) {
        return false;
    }
    bool found = false;
    while (const dirent *entry = found ? nullptr : ::readdir(fds)) {
        found = entry->d_name[0] != '.' && isDevice(::dirfd(fds), entry->d_name, device);
    }
    ::closedir(fds);
    return found;
}

bool stopAtFirst(pid_t /*pid*/, void *context) {
    *static_cast<bool *>(context) = true;
    return false;
}

} // namespace

void forEachPortHolder(dev_t device, bool (*found)(pid_t pid, void *context), void *context,
                       const char *procRoot) {
    DIR *proc = ::opendir(procRoot);
    if (proc == nullptr) {
        return;
    }
    const pid_t self = ::getpid();
    while (const dirent *entry = ::readdir(proc)) {
        const pid_t pid = processOf(entry->d_name);
        if (pid != 0 && pid != self && holds(procRoot, pid, device) && !found(pid, context)) {
            break;
        }
    }
    ::closedir(proc);
}

bool heldByAnotherProcess(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) {
        return false;
    }
    bool held = false;
    forEachPortHolder(info.st_rdev, &stopAtFirst, &held);
    return held;
}

} // namespace tarn::platform::posix
