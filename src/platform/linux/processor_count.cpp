// The processors this process may use: its affinity mask, cut to its cgroups' CPU quota.
#include "platform/thread.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/linux/cpu_limit.h"

namespace tarn::platform {

namespace {

constexpr std::size_t PATH_LINE_SIZE = 4096;

struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};
using OpenFile = std::unique_ptr<std::FILE, FileCloser>;

// The first line of a small file; empty when it cannot be read.
std::string firstLine(const std::string &path) {
    char buffer[256] = {};
    if (const OpenFile file{std::fopen(path.c_str(), "re")}) {
        if (std::fgets(buffer, sizeof buffer, file.get()) == nullptr) {
            // After a read error the buffer's contents are indeterminate, so it is emptied again.
            buffer[0] = '\0';
        }
    }
    return buffer;
}

// Adding period - 1 rounds up: 150000 over 100000 gives 249999 / 100000 = 2. A quota or period of
// zero or less gives 0, which means no limit throughout this code.
unsigned quotaProcessors(long long quota, long long period) {
    return quota > 0 && period > 0 ? static_cast<unsigned>((quota + period - 1) / period) : 0u;
}

// "max 100000" (none) or "QUOTA PERIOD".
unsigned v2Limit(const std::string &folder) {
    long long quota = 0;
    long long period = 0;
    // "max" does not parse as a number, so fewer than two fields match and the cgroup counts as
    // unlimited.
    return std::sscanf(firstLine(folder + "/cpu.max").c_str(), "%lld %lld", &quota, &period) == 2
               ? quotaProcessors(quota, period)
               : 0u;
}

// cpu.cfs_quota_us is -1 when there is none.
unsigned v1Limit(const std::string &folder) {
    long long quota = 0;
    long long period = 0;
    return std::sscanf(firstLine(folder + "/cpu.cfs_quota_us").c_str(), "%lld", &quota) == 1 &&
                   std::sscanf(firstLine(folder + "/cpu.cfs_period_us").c_str(), "%lld", &period) ==
                       1
               ? quotaProcessors(quota, period)
               : 0u;
}

// The smallest limit of the cgroup at `path` below `root` and of each one above it.
unsigned limitUpwards(const std::string &root, std::string path,
                      unsigned (*limitOf)(const std::string &)) {
    // For "/a/b" this asks root/a/b, root/a and then root itself, where the path is empty and the
    // loop ends. The path must start with a slash, or rfind would find nothing to cut at.
    unsigned smallest = 0;
    for (;;) {
        // Cleared so that the root is asked once, without a trailing slash.
        if (path == "/") {
            path.clear();
        }
        const unsigned here = limitOf(root + path);
        if (here != 0 && (smallest == 0 || here < smallest)) {
            smallest = here;
        }
        if (path.empty()) {
            return smallest;
        }
        path.erase(path.rfind('/'));
    }
}

unsigned smaller(unsigned a, unsigned b) {
    // A plain minimum would let 0 win, but 0 means no limit: 0 and 4 give 4 in either order.
    return a == 0 || (b != 0 && b < a) ? b : a;
}

// Whether the comma-separated controller list names "cpu".
bool namesCpu(const std::string &controllers) {
    // The added commas make whole names match: "cpu,cpuacct" has ",cpu,", while "cpuset" does not.
    return ("," + controllers + ",").find(",cpu,") != std::string::npos;
}

} // namespace

unsigned linux_::cgroupCpuLimit(const char *cgroupFile, const char *mountRoot) {
    const OpenFile file{std::fopen(cgroupFile, "re")};
    if (!file) {
        return 0;
    }
    // Lines "ID:CONTROLLERS:PATH"; v2 has ID 0 and no controllers.
    unsigned limit = 0;
    char buffer[PATH_LINE_SIZE];
    while (std::fgets(buffer, sizeof buffer, file.get()) != nullptr) {
        std::string line(buffer);
        // For a line of newlines alone the search gives npos, and npos + 1 wraps to 0, so the
        // whole line is erased.
        line.erase(line.find_last_not_of('\n') + 1);
        const std::size_t first = line.find(':');
        // Only the first two colons separate fields; later ones belong to the path.
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos || line.compare(second + 1, 1, "/") != 0) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        // v1 and v2 lines can stand in the same file, so the results are combined and the tightest
        // limit holds.
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            limit = smaller(limit, limitUpwards(mountRoot, path, &v2Limit));
        } else if (namesCpu(controllers)) {
            limit = smaller(limit, limitUpwards(std::string(mountRoot) + "/cpu", path, &v1Limit));
        }
    }
    return limit;
}

unsigned processorCount() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // The call fails when the kernel's mask is larger than cpu_set_t; the count of online
    // processors is used then.
    long count = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                     ? CPU_COUNT(&allowed)
                     : sysconf(_SC_NPROCESSORS_ONLN);
    const unsigned quota = linux_::cgroupCpuLimit("/proc/self/cgroup", "/sys/fs/cgroup");
    // A quota can only lower the count: 8 processors with a quota of 2 give 2, and with 16 they
    // stay 8.
    if (quota != 0 && quota < count) {
        count = quota;
    }
    // sysconf may return -1, and callers still get at least one processor.
    return count > 0 ? static_cast<unsigned>(count) : 1u;
}

} // namespace tarn::platform
