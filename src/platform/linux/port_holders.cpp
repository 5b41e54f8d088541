#include "platform/posix/port_holders.h"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarn::platform::posix {

namespace {

constexpr char DEV[] = "/dev/";

// The process id a /proc entry names, or 0 for every other entry.
pid_t processOf(const char *name) {
    char *end = nullptr;
    const long pid = std::strtol(name, &end, 10);
    return *end == '\0' && pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

// Whether descriptor `name` of the fd directory `fds` is the port: its link text, which /proc
// alone gives, is the port's own. Nothing is stat'ed.
bool isPort(int fds, const char *name, const char *port, std::size_t portLength) {
    char text[PATH_MAX];
    const ssize_t length = ::readlinkat(fds, name, text, sizeof text);
    return length == static_cast<ssize_t>(portLength) && std::memcmp(text, port, portLength) == 0;
}

bool holds(const char *procRoot, pid_t pid, const char *port, std::size_t portLength) {
    char path[PATH_MAX];
    std::snprintf(path, sizeof path, "%s/%d/fd", procRoot, static_cast<int>(pid));
    DIR *fds = ::opendir(path);
    if (fds == nullptr) {
        return false;
    }
    bool found = false;
    while (const dirent *entry = found ? nullptr : ::readdir(fds)) {
        found = entry->d_name[0] != '.' && isPort(::dirfd(fds), entry->d_name, port, portLength);
    }
    ::closedir(fds);
    return found;
}

bool stopAtFirst(pid_t /*pid*/, void *context) {
    *static_cast<bool *>(context) = true;
    return false;
}

} // namespace

void forEachPortHolder(const char *port, bool (*found)(pid_t pid, void *context), void *context,
                       const char *procRoot) {
    const std::size_t portLength = std::strlen(port);
    if (std::strncmp(port, DEV, sizeof DEV - 1) != 0) {
        return; // only a tty under /dev is looked for
    }
    DIR *proc = ::opendir(procRoot);
    if (proc == nullptr) {
        return;
    }
    const pid_t self = ::getpid();
    while (const dirent *entry = ::readdir(proc)) {
        const pid_t pid = processOf(entry->d_name);
        if (pid != 0 && pid != self && holds(procRoot, pid, port, portLength) &&
            !found(pid, context)) {
            break;
        }
    }
    ::closedir(proc);
}

bool heldByAnotherProcess(int fd) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    char port[PATH_MAX];
    const ssize_t length = ::readlink(self, port, sizeof port - 1);
    if (length <= 0 || length >= static_cast<ssize_t>(sizeof port - 1)) {
        return false;
    }
    port[length] = '\0';
    bool held = false;
    forEachPortHolder(port, &stopAtFirst, &held);
    return held;
}

} // namespace tarn::platform::posix
