#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bridge/tarn_device_ext.h"
#include "format.h"
#include "host.h"
#include "platform/posix/tarn_device_posix.h"

namespace tarn::cli {

bool isTerminal(std::FILE *stream) {
    return ::isatty(::fileno(stream)) != 0;
}

int terminalColumns(std::FILE *stream) {
    struct winsize size {};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    return size.ws_col;
}

namespace {

// Lock-free, so the handler may set it; read by the threads that wait for library calls.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void recordStopRequest(int signal) {
    stopSignal = signal;
}

} // namespace

void catchStopRequests() {
    struct sigaction action {};
    action.sa_handler = recordStopRequest;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
    // A closed pipe is then a failed write that tarn reports, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
}

int stopRequestStatus() {
    int signal = stopSignal;
    // A closed terminal (SIGHUP) is a termination request like SIGTERM.
    return signal == 0 ? 0 : signal == SIGINT ? 128 + SIGINT : 128 + SIGTERM;
}

void endByStopSignal() {
    int signal = stopSignal;
    if (signal == 0) {
        return;
    }
    std::fflush(nullptr);
    std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
}

bool pipeClosed(std::FILE *stream) {
    struct stat info {};
    int fd = ::fileno(stream);
    if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) {
        return false;
    }
    pollfd entry{fd, 0, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLERR) != 0;
}

std::string createTemporaryFile(const std::string &prefix, std::string &error) {
    const char *dir = std::getenv("TMPDIR");
    std::string pattern =
        std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/" + prefix + "XXXXXX.zip";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    int fd = ::mkstemps(path.data(), 4);
    if (fd < 0) {
        error = pattern + ": " + std::strerror(errno);
        return {};
    }
    ::close(fd);
    return path.data();
}

std::string unnameFile(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return path;
    }
    // The name goes only once the file opens by the other path, as the install will open it.
    std::string held = "/proc/self/fd/" + std::to_string(fd);
    const int reopened = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    if (reopened < 0 || ::unlink(path.c_str()) != 0) {
        if (reopened >= 0) {
            ::close(reopened);
        }
        ::close(fd);
        return path;
    }
    ::close(reopened);
    return held; // open for the rest of the process
}

std::string packageDestination(const std::string &path) {
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
        return path;
    }
    char target[PATH_MAX];
    return ::realpath(path.c_str(), target) != nullptr ? target : std::string();
}

DllLoad loadDll(const std::string & /*path*/, const std::vector<std::string> & /*exports*/) {
    return {};
}

SharedObjectLoad loadSharedObject(const std::string &path,
                                  const std::vector<std::string> &exports) {
    SharedObjectLoad load;
    char magic[4] = {};
    if (!std::ifstream(path, std::ios::binary).read(magic, sizeof magic) ||
        std::memcmp(magic,
                    "\x7f"
                    "ELF",
                    sizeof magic) != 0) {
        return load;
    }
    load.tried = true;
    // Loading runs nothing of a tarn_device library: its thread starts with the first call.
    void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *error = ::dlerror();
        load.error = error != nullptr ? error : "dlopen failed";
        return load;
    }
    for (const std::string &name : exports) {
        if (::dlsym(handle, name.c_str()) == nullptr) {
            load.missing.push_back(name);
        }
    }
    ::dlclose(handle);
    return load;
}

namespace {

// The device tree that deviceTransport reads: the system's, or the one useDeviceTree names.
std::string treeRoot;

// Why a tree root of `length` bytes, named by `source`, is refused.
std::string treeRootTooLong(const std::string &source, std::size_t length) {
    return source + " names a path of " + std::to_string(length) + " bytes; at most " +
           std::to_string(ext::LONGEST_TREE_ROOT) + " fit the device paths built on it";
}

} // namespace

std::string useDeviceTree(const std::string &root) {
    if (!ext::setRoots((root + "/sys").c_str(), (root + "/dev").c_str())) {
        return treeRootTooLong("--root", root.size());
    }
    treeRoot = root;
    return {};
}

std::string useEnvironmentTree() {
    const char *root = std::getenv("TARN_DEVICE_ROOT");
    if (root == nullptr) {
        return {};
    }
    if (!ext::treeRootFits()) {
        return treeRootTooLong("TARN_DEVICE_ROOT", std::strlen(root));
    }
    treeRoot = root;
    return {};
}

namespace {

namespace fs = std::filesystem;

// The sysfs entry of the device at `position`, counted as the listing counts: the entries of
// bus/usb/devices that have an idVendor, sorted by name. Empty when there is none.
fs::path deviceEntry(std::uint8_t position) {
    fs::path devices = treeRoot + "/sys/bus/usb/devices";
    std::vector<std::string> names;
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(devices, error)) {
        if (fs::exists(entry.path() / "idVendor", error)) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    for (std::size_t i = 0; i < names.size(); ++i) {
        if ((i & 0xFF) == position) {
            return devices / names[i];
        }
    }
    return {};
}

// The vhci port whose device is `busId` ("4-1"), from the controller's status files (a line per
// port: hub, port, status, speed, remote device, socket, local bus id); -1 when none lists it.
int vhciPort(const fs::path &controller, const std::string &busId) {
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(controller, error)) {
        if (!entry.path().filename().string().starts_with("status")) {
            continue;
        }
        std::ifstream status(entry.path());
        std::string line;
        while (std::getline(status, line)) {
            std::istringstream fields(line);
            std::string field;
            std::vector<std::string> columns;
            while (fields >> field) {
                columns.push_back(field);
            }
            constexpr std::size_t MAX_PORT_DIGITS = 6; // the kernel writes four
            if (columns.size() == 7 && columns[6] == busId &&
                columns[1].size() <= MAX_PORT_DIGITS &&
                columns[1].find_first_not_of("0123456789") == std::string::npos) {
                return std::stoi(columns[1]);
            }
        }
    }
    return -1;
}

// What `usbip attach` recorded for the port: "HOST PORT BUSID" in /var/run/vhci_hcd/portN.
std::string attachRecord(int port) {
    std::ifstream record(treeRoot + "/var/run/vhci_hcd/port" + std::to_string(port));
    std::string host;
    std::string tcpPort;
    std::string busId;
    if (!(record >> host >> tcpPort >> busId)) {
        return {};
    }
    return "usbip://" + host + ":" + tcpPort + "/" + busId;
}

} // namespace

std::optional<std::size_t> qualifyingDeviceCount(std::string &source) {
    fs::path devices = treeRoot + "/sys/bus/usb/devices";
    source = "the sysfs count of " + devices.string();
    std::error_code error;
    fs::directory_iterator entries(devices, error);
    if (error) {
        return std::nullopt;
    }
    std::size_t count = 0;
    for (const fs::directory_entry &entry : entries) {
        std::ifstream product(entry.path() / "product");
        std::string description;
        if (fs::exists(entry.path() / "idVendor", error) && std::getline(product, description) &&
            acceptedDescription(description)) {
            ++count;
        }
    }
    return count;
}

Transport deviceTransport(std::uint8_t position) {
    fs::path entry = deviceEntry(position);
    std::error_code error;
    fs::path device = entry.empty() ? fs::path() : fs::canonical(entry, error);
    if (device.empty() || error) {
        return {};
    }
    // /sys/devices/platform/vhci_hcd.0/usb4/4-1[/...]: the device on the controller's root
    // port is the one USB/IP carries.
    fs::path controller;
    for (auto part = device.begin(); part != device.end(); ++part) {
        controller /= *part;
        if (!part->string().starts_with("vhci_hcd.")) {
            continue;
        }
        if (++part == device.end() || ++part == device.end()) {
            break;
        }
        int port = vhciPort(controller, part->string());
        std::string remote = port < 0 ? std::string() : attachRecord(port);
        if (remote.empty() && port >= 0) {
            remote = "vhci port " + std::to_string(port);
        }
        return {"usbip", remote};
    }
    return {"usb", {}};
}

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

std::vector<std::string> noDeviceHints() {
    return {"The library lists the USB devices in /sys/bus/usb/devices whose product is "
            "\"Qivra USB Debug\" or \"Dorvik(R)Velto\".",
            "grep -H . /sys/bus/usb/devices/*/product shows what is attached; lsusb shows it "
            "too.",
            "Check the cable (a charge-only cable carries no data) and that the device is "
            "powered."};
}

} // namespace tarn::cli

namespace tarn::cli {

bool cursorMoves(std::FILE *stream) {
    const char *term = std::getenv("TERM");
    return isTerminal(stream) && (term == nullptr || std::strcmp(term, "dumb") != 0);
}

std::string ownProgram(const char *argv0) {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string(argv0) : self.string();
}

WorkerProcess::~WorkerProcess() {
    for (std::intptr_t pipe : {pipes_[0], pipes_[1], input_}) {
        if (pipe >= 0) {
            ::close(static_cast<int>(pipe));
        }
    }
    if (process_ > 0) {
        wait();
    }
}

std::string WorkerProcess::start(const std::string &program,
                                 const std::vector<std::string> &arguments) {
    int out[2];
    int err[2];
    int in[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return std::strerror(errno);
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return std::strerror(errno);
    }
    if (::pipe2(in, O_CLOEXEC) != 0) {
        for (int fd : {out[0], out[1], err[0], err[1]}) {
            ::close(fd);
        }
        return std::strerror(errno);
    }
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &argument : arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own: the terminal's Ctrl-C goes to this process, which passes it on once.
    // The signals this process ignores (SIGPIPE) are the default again in the worker.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int failed =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), ::environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    ::close(in[0]);
    if (failed != 0) {
        ::close(out[0]);
        ::close(err[0]);
        ::close(in[1]);
        return std::strerror(failed);
    }
    input_ = in[1];
    process_ = pid;
    id_ = static_cast<unsigned long>(pid);
    pipes_[0] = out[0];
    pipes_[1] = err[0];
    return {};
}

std::size_t WorkerProcess::read(bool errorStream, char *buffer, std::size_t size) {
    for (;;) {
        ssize_t got = ::read(static_cast<int>(pipes_[errorStream ? 1 : 0]), buffer, size);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            return 0;
        }
    }
}

void WorkerProcess::stop(bool terminate) {
    if (process_ > 0) {
        ::kill(static_cast<pid_t>(id_), terminate ? SIGTERM : SIGINT);
    }
}

void stopWhenInputCloses() {
    // The rack's signal reaches a worker here.
}

int WorkerProcess::wait() {
    int status = 0;
    pid_t pid = static_cast<pid_t>(process_);
    process_ = -1;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return 128 + SIGKILL;
        }
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

} // namespace tarn::cli
