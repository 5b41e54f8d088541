#include "platform/posix/port_holders.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace tarn::platform::posix {

namespace {

// The process id a /proc entry names, or 0 for every other entry.
pid_t processOf(const char *name) {
    char *end = nullptr;
    const long pid = std::strtol(name, &end, 10);
    return *end == '\0' && pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

bool holds(pid_t pid, dev_t device) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
    DIR *fds = ::opendir(path);
    if (fds == nullptr) {
        return false;
    }
    bool found = false;
    while (const dirent *entry = ::readdir(fds)) {
        struct stat info {};
        // The descriptor's own file, whatever path it was opened by.
        if (!found && entry->d_name[0] != '.' &&
            ::fstatat(::dirfd(fds), entry->d_name, &info, 0) == 0 && S_ISCHR(info.st_mode) &&
            info.st_rdev == device) {
            found = true;
        }
    }
    ::closedir(fds);
    return found;
}

bool stopAtFirst(pid_t /*pid*/, void *context) {
    *static_cast<bool *>(context) = true;
    return false;
}

} // namespace

void forEachPortHolder(dev_t device, bool (*found)(pid_t pid, void *context), void *context) {
    DIR *proc = ::opendir("/proc");
    if (proc == nullptr) {
        return;
    }
    const pid_t self = ::getpid();
    while (const dirent *entry = ::readdir(proc)) {
        const pid_t pid = processOf(entry->d_name);
        if (pid != 0 && pid != self && holds(pid, device) && !found(pid, context)) {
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
