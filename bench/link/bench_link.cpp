// bench_link [--quick]: measures the device link over a pty, the benchmark playing the device on
// the master side (its requests read by the simulator's own decoder), and prints one table:
// upload against a raw write, request round trip, console latency and throughput against the
// pty's own ceiling, a kill behind a console flood, an unplug, receiver CPU (the process's but for
// the device thread, beside what a bare 10 ms sleep loop costs here) and install memory.
// Child runs (--install-rss SIZE) measure the peak memory of one install each, so the parent's
// own buffers do not count.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge/device_bridge.h"
#include "link/messages.h"
#include "link/receiver.h"
#include "platform/posix/roots.h"
#include "platform/serial.h"
#include "request_decoder.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarn::DeviceBridge;

double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void putU32(std::vector<std::uint8_t> &bytes, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

std::vector<std::uint8_t> header(std::uint32_t value, std::uint32_t type) {
    std::vector<std::uint8_t> bytes;
    putU32(bytes, value);
    putU32(bytes, type);
    return bytes;
}

// The device: reads requests off the master and answers each at once with result 0.
class Device {
public:
    explicit Device(int masterFd) : master(masterFd), thread([this] { run(); }) {}
    ~Device() {
        stop = true;
        thread.join();
    }
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    void send(const std::vector<std::uint8_t> &bytes) {
        const std::lock_guard<std::mutex> guard(writeLock);
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::write(master, bytes.data() + at, bytes.size() - at);
            if (n > 0) {
                at += static_cast<std::size_t>(n);
            }
        }
    }

    // Processor time of the thread playing the device, which is the benchmark's and not the
    // library's.
    double secondsOfCpu() {
        clockid_t clock{};
        timespec used{};
        if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 ||
            clock_gettime(clock, &used) != 0) {
            return 0;
        }
        return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
    }

    std::atomic<long long> answeredAt{0}; // when the last response was written, ns
    std::atomic<bool> answering{true};

private:
    void run() {
        std::vector<std::uint8_t> buffer(1 << 20);
        tarn::devsim::RequestDecoder decoder;
        std::vector<tarn::devsim::HostRequest> requests;
        while (!stop) {
            pollfd ready{master, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) {
                continue;
            }
            const ssize_t n = ::read(master, buffer.data(), buffer.size());
            if (n <= 0) {
                continue;
            }
            decoder.feed(buffer.data(), static_cast<std::size_t>(n), requests);
            for (const tarn::devsim::HostRequest &request : requests) {
                if (answering) {
                    answer(request.type);
                }
            }
            requests.clear();
        }
    }

    // Written after whatever another thread is sending now (a flood goes out whole first).
    void answer(std::uint32_t type) {
        answeredAt = Clock::now().time_since_epoch().count();
        send(header(0, type));
    }

    int master;
    std::mutex writeLock;
    std::atomic<bool> stop{false};
    std::thread thread;
};

struct Link {
    int master = -1;
    std::filesystem::path root;
    std::string slavePath;

    Link() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        slavePath = ptsname(master);
        root = std::filesystem::temp_directory_path() / ("tarn_bench_" + std::to_string(getpid()));
        std::filesystem::create_directories(root);
        std::filesystem::create_symlink(slavePath, root / "ttyB0");
        if (!tarn::platform::posix::setRoots("", root.c_str())) {
            throw std::runtime_error("the device root " + root.string() + " is too long");
        }
    }
    ~Link() {
        if (master >= 0) {
            ::close(master);
        }
        std::filesystem::remove_all(root);
    }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;
};

DeviceBridge &bridgeOn(Link &link) {
    (void)link;
    auto *bridge = new DeviceBridge(); // lives for the process, as the library's does
    bridge->slots[0].status = DEVICE_STATUS_PRESENT;
    std::snprintf(bridge->slots[0].portName, tarn::PORT_NAME_SIZE, "B0");
    tarn::startReceiver(*bridge);
    return *bridge;
}

std::string makePackage(const std::filesystem::path &dir, std::size_t size) {
    const std::filesystem::path path = dir / ("pkg_" + std::to_string(size));
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<char>(i * 31);
    }
    for (std::size_t left = size; left > 0;) {
        const std::size_t n = std::min(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    return path.string();
}

double secondsOfCpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Upload of `size` bytes through install, then the same bytes written raw to the same pty.
std::pair<double, double> uploadRates(DeviceBridge &bridge, Link &link, std::size_t size) {
    const std::string package = makePackage(link.root, size);
    const auto start = Clock::now();
    const std::uint32_t result = bridge.install(package.c_str(), "bench");
    const double installSeconds = msBetween(start, Clock::now()) / 1000;
    if (result != 0) {
        std::printf("install returned 0x%08x\n", result);
    }
    bridge.disconnect();

    // Raw: the device sees a request whose package is `size` bytes, fed by plain writes.
    const int raw = ::open(link.slavePath.c_str(), O_RDWR | O_NOCTTY);
    termios settings{};
    tcgetattr(raw, &settings);
    cfmakeraw(&settings);
    tcsetattr(raw, TCSANOW, &settings);
    std::vector<std::uint8_t> request = header(1, tarn::MSG_INSTALL);
    putU32(request, 14);
    putU32(request, 6);
    request.insert(request.end(), {'b', 'e', 'n', 'c', 'h', 0});
    putU32(request, static_cast<std::uint32_t>(size));
    std::vector<char> bytes(size);
    std::ifstream(package, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(size));
    const auto rawStart = Clock::now();
    (void)!::write(raw, request.data(), request.size());
    for (std::size_t at = 0; at < size;) {
        const ssize_t n = ::write(raw, bytes.data() + at, std::min<std::size_t>(65535, size - at));
        if (n > 0) {
            at += static_cast<std::size_t>(n);
        }
    }
    // Until the device has answered, as install waits for it.
    std::uint8_t answer[8];
    std::size_t got = 0;
    while (got < 8) {
        const ssize_t n = ::read(raw, answer + got, 8 - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        }
    }
    const double rawSeconds = msBetween(rawStart, Clock::now()) / 1000;
    ::close(raw);
    std::filesystem::remove(package);
    const double mb = static_cast<double>(size) / 1e6;
    return {mb / installSeconds, mb / rawSeconds};
}

std::pair<double, double> roundTrips(DeviceBridge &bridge, Device &device, int count) {
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        // Start at varying offsets to the receiver's polls.
        std::this_thread::sleep_for(std::chrono::microseconds(1700 * (i % 7)));
        bridge.kill();
        const auto done = Clock::now();
        const Clock::time_point answered{Clock::duration(device.answeredAt.load())};
        times.push_back(msBetween(answered, done));
    }
    return {median(times), *std::max_element(times.begin(), times.end())};
}

std::atomic<long long> consoleSentAt{0};
std::vector<double> consoleLatencies;

void TARN_DEVICE_CALLBACK onConsole(const char * /*text*/) {
    const Clock::time_point sent{Clock::duration(consoleSentAt.load())};
    consoleLatencies.push_back(msBetween(sent, Clock::now()));
}

double consoleMedian(DeviceBridge &bridge, Device &device, int count) {
    bridge.consoleWrite = &onConsole;
    std::vector<std::uint8_t> message = header(12, tarn::MSG_CONSOLE_OUTPUT);
    const char text[] = "hello world\n";
    message.insert(message.end(), text, text + 12);
    for (int i = 0; i < count; ++i) {
        consoleSentAt = Clock::now().time_since_epoch().count();
        device.send(message);
        std::this_thread::sleep_for(std::chrono::microseconds(23000 + 1300 * (i % 9)));
    }
    bridge.consoleWrite = nullptr;
    return median(consoleLatencies);
}

// Console messages of 64 text bytes, back to back.
std::vector<std::uint8_t> consoleFlood(int count) {
    std::vector<std::uint8_t> message = header(64, tarn::MSG_CONSOLE_OUTPUT);
    message.resize(message.size() + 64, 'f');
    std::vector<std::uint8_t> bytes;
    bytes.reserve(message.size() * static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        bytes.insert(bytes.end(), message.begin(), message.end());
    }
    return bytes;
}

std::atomic<int> floodCount{0};
std::atomic<long long> floodFirstAt{0};
std::atomic<long long> floodLastAt{0};

void TARN_DEVICE_CALLBACK onFlood(const char * /*text*/) {
    const long long now = Clock::now().time_since_epoch().count();
    if (floodCount++ == 0) {
        floodFirstAt = now;
    }
    floodLastAt = now;
}

double sinceFirst(long long until) {
    return std::chrono::duration<double>(Clock::duration(until - floodFirstAt.load())).count();
}

// Messages per second delivered to the callback, first to last.
double consoleThroughput(DeviceBridge &bridge, Device &device, int count) {
    floodCount = 0;
    bridge.consoleWrite = &onFlood;
    std::thread flood([&device, bytes = consoleFlood(count)] { device.send(bytes); });
    while (floodCount < count) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    flood.join();
    bridge.consoleWrite = nullptr;
    return (count - 1) / sinceFirst(floodLastAt);
}

// The same bytes read raw off the pty's other end: the ceiling the link cannot pass.
double ptyCeiling(Link &link, Device &device, int count) {
    const int raw = ::open(link.slavePath.c_str(), O_RDWR | O_NOCTTY);
    termios settings{};
    tcgetattr(raw, &settings);
    cfmakeraw(&settings);
    tcsetattr(raw, TCSANOW, &settings);
    const std::vector<std::uint8_t> bytes = consoleFlood(count);
    std::thread flood([&] { device.send(bytes); });
    std::vector<std::uint8_t> buffer(1 << 16);
    std::size_t got = 0;
    Clock::time_point first{};
    while (got < bytes.size()) {
        const ssize_t n = ::read(raw, buffer.data(), buffer.size());
        if (n > 0) {
            first = got == 0 ? Clock::now() : first;
            got += static_cast<std::size_t>(n);
        }
    }
    const double seconds = msBetween(first, Clock::now()) / 1000;
    flood.join();
    ::close(raw);
    return count / seconds;
}

// A kill sent while the device floods the console; the device answers after its flood. How long
// after the flood's last message reached the callback the kill returned, in ms.
double killBehindFlood(DeviceBridge &bridge, Device &device, int count) {
    floodCount = 0;
    bridge.consoleWrite = &onFlood;
    std::thread flood([&device, bytes = consoleFlood(count)] { device.send(bytes); });
    while (floodCount < count / 10) {
        std::this_thread::yield();
    }
    bridge.kill();
    const long long returned = Clock::now().time_since_epoch().count();
    flood.join();
    bridge.consoleWrite = nullptr;
    if (floodCount != count) {
        std::printf("the kill returned before the flood's end (%d of %d)\n", floodCount.load(),
                    count);
    }
    return msBetween(Clock::time_point{Clock::duration(floodLastAt.load())},
                     Clock::time_point{Clock::duration(returned)});
}

// A kill waits on a device that does not answer; the pty's device end closes. ms until the kill
// returns (link lost). Leaves the link's master closed: the last measurement of a run.
double unplugToLinkLost(DeviceBridge &bridge, Device &device, Link &link) {
    device.answering = false;
    auto kill = std::async(std::launch::async, [&bridge] { return bridge.kill(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto closed = Clock::now();
    ::close(link.master);
    link.master = -1;
    const std::uint32_t result = kill.get();
    const double ms = msBetween(closed, Clock::now());
    if (result != NUBO_DEV_ERR_LINK_LOST) {
        std::printf("the kill returned 0x%08x, not link lost\n", result);
    }
    return ms;
}

// What a thread that only sleeps 10 ms at a time, the receiver's longest pause, costs on this
// machine (the timer and the scheduler), as a share of one core: the floor under a linked
// receiver.
double wakeFloorShare(double seconds) {
    double used = 0;
    std::thread sleeper([&] {
        const auto start = Clock::now();
        while (msBetween(start, Clock::now()) < seconds * 1000) {
            ::poll(nullptr, 0, 10);
        }
        timespec own{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &own);
        used = static_cast<double>(own.tv_sec) + static_cast<double>(own.tv_nsec) / 1e9;
    });
    sleeper.join();
    return used / seconds * 100;
}

// The process's processor time over `seconds` but for the device's thread, as a share of one
// core; with `keepAlive` the device sends a sign of life twice a second.
double cpuShare(double seconds, Device &device, bool keepAlive) {
    const double before = secondsOfCpu() - device.secondsOfCpu();
    const auto start = Clock::now();
    while (msBetween(start, Clock::now()) < seconds * 1000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (keepAlive) {
            device.send(header(0, 0));
        }
    }
    return (secondsOfCpu() - device.secondsOfCpu() - before) / seconds * 100;
}

// One install of `size` bytes in a fresh process; prints the peak RSS in KiB.
int installRss(std::size_t size) {
    Link link;
    const std::string package = makePackage(link.root, size);
    Device device(link.master);
    DeviceBridge &bridge = bridgeOn(link);
    const DeviceId id{};
    bridge.connect(&id);
    const std::uint32_t result = bridge.install(package.c_str(), "bench");
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%ld %u\n", usage.ru_maxrss, result);
    std::fflush(stdout);
    std::_Exit(0); // the receiver thread runs for the life of the process
}

long childRss(std::size_t size) {
    const std::string command =
        "/proc/" + std::to_string(getpid()) + "/exe --install-rss " + std::to_string(size);
    FILE *child = popen(command.c_str(), "r");
    long kib = -1;
    unsigned result = 0;
    if (child == nullptr || std::fscanf(child, "%ld %u", &kib, &result) != 2 || result != 0) {
        kib = -1;
    }
    if (child != nullptr) {
        pclose(child);
    }
    return kib;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "--install-rss") == 0) {
        return installRss(std::stoull(argv[2]));
    }
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const std::size_t uploadSize = quick ? (16u << 20) : (64u << 20);

    Link link;
    Device device(link.master);
    DeviceBridge &bridge = bridgeOn(link);
    const DeviceId id{};

    const double idleCpu = cpuShare(quick ? 1 : 3, device, false);
    bridge.connect(&id);
    const double linkedCpu = cpuShare(quick ? 1 : 3, device, true);
    const double wakeFloor = wakeFloorShare(quick ? 1 : 3);
    const auto [roundMedian, roundMax] = roundTrips(bridge, device, quick ? 50 : 200);
    const double console = consoleMedian(bridge, device, quick ? 30 : 100);
    // Interleaved rounds, each side's median: the pty's own speed drifts between runs.
    std::vector<double> installRates;
    std::vector<double> rawRates;
    for (int round = 0; round < (quick ? 3 : 5); ++round) {
        bridge.connect(&id);
        const auto [installRateOnce, rawRateOnce] = uploadRates(bridge, link, uploadSize);
        installRates.push_back(installRateOnce);
        rawRates.push_back(rawRateOnce);
    }
    const int floodSize = quick ? 50000 : 200000;
    bridge.connect(&id);
    const double throughput = consoleThroughput(bridge, device, floodSize);
    bridge.disconnect();
    const double ceiling = ptyCeiling(link, device, floodSize);
    bridge.connect(&id);
    const double killAfterFlood = killBehindFlood(bridge, device, quick ? 20000 : 50000);
    const double installRate = median(installRates);
    const double rawRate = median(rawRates);
    const long rss10 = childRss(10u << 20);
    const long rss100 = childRss(100u << 20);

    std::printf("%-34s %12s %14s\n", "measure", "value", "goal");
    std::printf("%-34s %9.1f MB/s %14s\n", "upload through install", installRate, "");
    std::printf("%-34s %9.1f MB/s %14s\n", "raw write, same pty", rawRate, "");
    std::printf("%-34s %12.3f %14s\n", "upload / raw", installRate / rawRate, ">= 0.95");
    std::printf("%-34s %9.2f ms %14s\n", "round trip, median", roundMedian, "<= 7 ms");
    std::printf("%-34s %9.2f ms %14s\n", "round trip, max", roundMax, "<= 13 ms");
    std::printf("%-34s %9.2f ms %14s\n", "console latency, median", console, "<= 17 ms");
    std::printf("%-34s %10.3f %% %14s\n", "CPU idle (no link)", idleCpu, "< 0.2 %");
    std::printf("%-34s %10.3f %% %14s\n", "CPU linked, device alive", linkedCpu, "< 0.5 %");
    std::printf("%-34s %10.3f %% %14s\n", "  floor: a thread waking every 10 ms", wakeFloor, "");
    std::printf("%-34s %8ld KiB %14s\n", "peak RSS, install of 10 MB", rss10, "");
    std::printf("%-34s %8ld KiB %14s\n", "peak RSS, install of 100 MB", rss100, "flat");
    std::printf("%-34s %7.0f msg/s %14s\n", "console throughput, 64-byte text", throughput,
                ">= 50000");
    std::printf("%-34s %7.0f msg/s %14s\n", "pty ceiling, same messages raw", ceiling, "");
    std::printf("%-34s %9.2f ms %14s\n", "kill behind a flood, after last", killAfterFlood,
                "<= 50 ms");
    std::printf("%-34s %9.2f ms %14s\n", "unplug (pty closed) to link lost",
                unplugToLinkLost(bridge, device, link), "<= 100 ms");
    std::fflush(stdout);
    std::_Exit(0);
}
