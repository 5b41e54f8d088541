// Whether a port opens as the library opens it, and why not: missing, held by another process
// (named from /proc), or not permitted (its mode, group and the session's groups).
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "host.h"
#include "platform/posix/tarn_device_posix.h"

namespace tarn::cli {

namespace {

std::string groupName(gid_t gid) {
    const struct group *entry = ::getgrgid(gid);
    return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

std::string userName(uid_t uid) {
    const struct passwd *entry = ::getpwuid(uid);
    return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

bool sessionHasGroup(gid_t gid) {
    if (::getegid() == gid) {
        return true;
    }
    int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<std::size_t>(count > 0 ? count : 0));
    count = ::getgroups(count, groups.data());
    for (int i = 0; i < count; ++i) {
        if (groups[static_cast<std::size_t>(i)] == gid) {
            return true;
        }
    }
    return false;
}

// Whether the group database lists the user, though this session may predate it.
bool groupListsUser(gid_t gid, const std::string &user) {
    const struct group *entry = ::getgrgid(gid);
    if (entry == nullptr) {
        return false;
    }
    for (char **member = entry->gr_mem; *member != nullptr; ++member) {
        if (user == *member) {
            return true;
        }
    }
    return false;
}

std::string modeText(mode_t mode) {
    std::string text = S_ISCHR(mode) ? "c" : "-";
    const char *letters = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit) {
        text += (mode & (1u << (8 - bit))) != 0 ? letters[bit] : '-';
    }
    return text;
}

// The other processes that hold the port open, as the library finds them.
std::vector<std::string> holders(const std::string &path) {
    std::vector<std::string> found;
    for (const std::uint32_t pid : ext::portHolders(path)) {
        std::string name;
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::getline(comm, name);
        found.push_back("pid " + std::to_string(pid) + " (" + name + ")");
    }
    return found;
}

// `who`: the holders found (holders(path)).
PortProbe busy(const std::string &path, const std::vector<std::string> &who) {
    PortProbe probe{PortState::Busy, {path + " is held by another process."}};
    for (const std::string &holder : who) {
        probe.details.push_back("held by " + holder);
    }
    if (who.empty()) {
        probe.details.push_back("fuser -v " + path + " shows which process holds it.");
    }
    probe.details.push_back("Close that program (a terminal program, another tarn, a "
                            "ModemManager probe) and try again.");
    return probe;
}

PortProbe denied(const std::string &path) {
    PortProbe probe{PortState::Denied, {"You may not open " + path + " for reading and writing."}};
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return probe;
    }
    std::string group = groupName(info.st_gid);
    std::string user = userName(::geteuid());
    probe.details.push_back(path + " is " + modeText(info.st_mode) + " " + userName(info.st_uid) +
                            ":" + group + ".");
    if ((info.st_mode & S_IRWXG) == (S_IRGRP | S_IWGRP) || (info.st_mode & S_IRGRP) != 0) {
        if (sessionHasGroup(info.st_gid)) {
            probe.details.push_back("You are in group " + group +
                                    ", but the group may not both read and write the port.");
        } else if (groupListsUser(info.st_gid, user)) {
            probe.details.push_back("You were added to group " + group +
                                    " after this session began: log out and in again.");
        } else {
            probe.details.push_back("You (" + user + ") are not in group " + group +
                                    ": sudo usermod -aG " + group + " " + user +
                                    ", then log out and in again.");
        }
    }
    return probe;
}

} // namespace

PortProbe probePort(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        if (error == ENOENT || error == ENXIO || error == ENODEV) {
            return {PortState::Missing,
                    {path + " does not exist: the device is unplugged, still starting, or its "
                            "serial driver (cdc_acm) is not loaded."}};
        }
        if (error == EBUSY) {
            return busy(path, holders(path));
        }
        if (error == EACCES || error == EPERM) {
            return denied(path);
        }
        return {PortState::Failed, {path + " does not open: " + std::strerror(error)}};
    }
    bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    // Closed before the other holders are looked for: held through the slow scan of /proc, this
    // look would be what another tarn waiting for the same port finds at each of its own looks,
    // and the reverse, so two that poll in step (a `wait` and a `--wait kill` started together)
    // could each see the port held by the other for as long as they waited.
    ::close(fd);
    std::vector<std::string> who = holders(path);
    if (!locked || !who.empty()) {
        return busy(path, who);
    }
    return {PortState::Free, {path + " opens for reading and writing."}};
}

bool portMissing(const std::string &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) != 0 && errno == ENOENT;
}

} // namespace tarn::cli
