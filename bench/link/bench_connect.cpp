// bench_connect [--quick]: connect + disconnect on a pty, natively: the median and the slowest of
// many cycles, on the machine as it is and with five other processes holding 20,000 descriptors
// each (regular files, then device nodes, which the holder scan stats), each beside the floor of
// any such scan: the time it takes just to list every descriptor folder under /proc. The
// receiver runs, as in the library.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge/device_bridge.h"
#include "link/receiver.h"
#include "platform/posix/roots.h"
#include "platform/serial.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int HOLDERS = 5;
constexpr int DESCRIPTORS = 20000;

// A process that opens `path` until it holds `count` descriptors (or as many as its limit
// allows), tells how many in `held`, and waits.
pid_t startHolder(const char *path, int count, int &held) {
    int ready[2];
    if (::pipe(ready) != 0) {
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        const rlimit wanted{static_cast<rlim_t>(count + 64), static_cast<rlim_t>(count + 64)};
        (void)::setrlimit(RLIMIT_NOFILE, &wanted);
        const int first = ::open(path, O_RDONLY);
        int opened = first >= 0 ? 1 : 0;
        while (opened < count && ::dup(first) >= 0) {
            ++opened;
        }
        (void)!::write(ready[1], &opened, sizeof opened);
        ::pause();
        std::_Exit(0);
    }
    ::close(ready[1]);
    held = 0;
    (void)!::read(ready[0], &held, sizeof held);
    ::close(ready[0]);
    return pid;
}

void stopHolders(std::vector<pid_t> &holders) {
    for (const pid_t pid : holders) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    holders.clear();
}

struct Figures {
    double median;
    double slowest;
};

Figures cycles(tarn::DeviceBridge &bridge, int count) {
    const DeviceId id{};
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        const std::uint32_t slot = bridge.connect(&id);
        bridge.disconnect();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (slot != 1) {
            std::printf("connect returned 0x%08x\n", slot);
            break;
        }
    }
    std::sort(ms.begin(), ms.end());
    return ms.empty() ? Figures{0, 0} : Figures{ms[ms.size() / 2], ms.back()};
}

// Every descriptor folder under /proc listed, nothing looked at: the floor under any scan for
// other holders of a port.
void listEveryDescriptor() {
    DIR *proc = ::opendir("/proc");
    if (proc == nullptr) {
        return;
    }
    while (const dirent *process = ::readdir(proc)) {
        const std::string fds = std::string("/proc/") + process->d_name + "/fd";
        if (DIR *listing = process->d_name[0] > '0' && process->d_name[0] <= '9'
                               ? ::opendir(fds.c_str())
                               : nullptr) {
            while (::readdir(listing) != nullptr) {
            }
            ::closedir(listing);
        }
    }
    ::closedir(proc);
}

Figures listingFloor(int count) {
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        listEveryDescriptor();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return Figures{ms[ms.size() / 2], ms.back()};
}

void report(const char *what, Figures figures, const char *goal) {
    std::printf("%-44s %8.3f ms %8.3f ms %10s\n", what, figures.median, figures.slowest, goal);
}

} // namespace

int main(int argc, char **argv) {
    const int count = argc > 1 && std::strcmp(argv[1], "--quick") == 0 ? 50 : 300;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::printf("no pty\n");
        return 1;
    }
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("tarn_bench_connect_" + std::to_string(getpid()));
    std::filesystem::create_directories(root);
    std::filesystem::create_symlink(::ptsname(master), root / "ttyC0");
    const std::string heldFile = (root / "held").string();
    std::fclose(std::fopen(heldFile.c_str(), "w"));
    if (!tarn::platform::posix::setRoots("", root.c_str())) {
        std::printf("the device root %s is too long\n", root.c_str());
        return 1;
    }
    auto *bridge = new tarn::DeviceBridge(); // lives for the process, as the library's does
    bridge->slots[0].status = DEVICE_STATUS_PRESENT;
    std::snprintf(bridge->slots[0].portName, tarn::PORT_NAME_SIZE, "C0");
    tarn::startReceiver(*bridge);

    std::printf("%-44s %11s %11s %10s\n", "connect + disconnect", "median", "slowest", "goal");
    report("this machine as it is", cycles(*bridge, count), "<= 1 ms");
    report("  floor: listing every /proc/PID/fd", listingFloor(count), "");
    std::vector<pid_t> holders;
    for (const char *path : {heldFile.c_str(), "/dev/null"}) {
        int fewest = DESCRIPTORS;
        for (int i = 0; i < HOLDERS; ++i) {
            int held = 0;
            holders.push_back(startHolder(path, DESCRIPTORS, held));
            fewest = std::min(fewest, held);
        }
        const std::string what = std::to_string(HOLDERS) + " x " + std::to_string(fewest) +
                                 " descriptors of " +
                                 (path == heldFile.c_str() ? "a regular file" : "/dev/null");
        // Each cycle scans every descriptor: fewer cycles.
        report(what.c_str(), cycles(*bridge, count / 10), "<= 5 ms");
        report("  floor: listing every /proc/PID/fd", listingFloor(count / 10), "");
        stopHolders(holders);
    }
    ::close(master);
    std::filesystem::remove_all(root);
    return 0;
}
