// The library at the edges of memory and size, through the exports as a host calls them, on the
// posix layer and a real pty: every allocation on the library's paths fails in turn and no
// exception crosses an export or leaves the receiver's poll; names too large for a message are
// refused before anything is sent.
//
// The allocator here fails only on the thread that arms it, so the device played on another
// thread (and the library's own receiver thread, while the exports run) allocate normally.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bridge/device_bridge.h"
#include "link/messages.h"
#include "link/receiver.h"
#include "platform/posix/roots.h"
#include "platform/serial.h"
#include "support/stdout_capture.h"
#include "support/time_limit.h"
#include "sysfs_tree.h"
#include "tarn_device.h"

namespace {

thread_local long allocationsBeforeFailure = -1; // -1: none fails
thread_local bool allocationFailed = false;

void *allocate(std::size_t size) {
    if (allocationsBeforeFailure == 0) {
        allocationsBeforeFailure = -1;
        allocationFailed = true;
        throw std::bad_alloc();
    }
    if (allocationsBeforeFailure > 0) {
        --allocationsBeforeFailure;
    }
    if (void *memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

void *allocateOrNull(std::size_t size) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

} // namespace

void *operator new(std::size_t size) {
    return allocate(size);
}
void *operator new[](std::size_t size) {
    return allocate(size);
}
void *operator new(std::size_t size, const std::nothrow_t & /*tag*/) noexcept {
    return allocateOrNull(size);
}
void *operator new[](std::size_t size, const std::nothrow_t & /*tag*/) noexcept {
    return allocateOrNull(size);
}
void operator delete(void *memory) noexcept {
    std::free(memory);
}
void operator delete[](void *memory) noexcept {
    std::free(memory);
}
void operator delete(void *memory, std::size_t /*size*/) noexcept {
    std::free(memory);
}
void operator delete[](void *memory, std::size_t /*size*/) noexcept {
    std::free(memory);
}

namespace tarn::test {
namespace {

namespace fs = std::filesystem;

// Runs `call` with the first, then the second, ... allocation on this thread failing, until a
// run in which none failed; `check` judges each run's result. An exception out of `call` is a
// failure of the test.
template <typename Call, typename Check> void failEachAllocation(Call call, Check check) {
    for (long failing = 0;; ++failing) {
        ASSERT_LT(failing, 100000);
        allocationsBeforeFailure = failing;
        allocationFailed = false;
        bool threw = false;
        decltype(call()) result{};
        try {
            result = call();
        } catch (...) {
            threw = true;
        }
        allocationsBeforeFailure = -1;
        ASSERT_FALSE(threw) << "an exception left the call when allocation " << failing
                            << " failed";
        SCOPED_TRACE("allocation " + std::to_string(failing) + " failed");
        check(result, allocationFailed);
        if (!allocationFailed) {
            return;
        }
    }
}

// The descriptors open in the process, pipes left out: the library opens none, and the
// sanitizer runtime makes and closes a pipe in a thread that starts or ends (to probe memory),
// which other threads of ours may do at any moment. One closed while it is looked at is gone.
int openDescriptors() {
    int count = 0;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code closed;
        const std::string target = fs::read_symlink(entry.path(), closed).string();
        count += !closed && !target.starts_with("pipe:") ? 1 : 0;
    }
    return count;
}

// The device on a pty's master side: takes everything the host writes, counts it, answers the
// request under way once with result 0, and keeps the link alive.
class AnsweringDevice {
public:
    AnsweringDevice() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        grantpt(master);
        unlockpt(master);
        slave = ptsname(master);
        thread = std::thread([this] { run(); });
    }
    ~AnsweringDevice() {
        stop = true;
        thread.join();
        ::close(master);
    }
    AnsweringDevice(const AnsweringDevice &) = delete;
    AnsweringDevice &operator=(const AnsweringDevice &) = delete;

    std::string slave;
    std::atomic<std::size_t> received{0};
    std::atomic<DeviceBridge *> bridge{nullptr};
    std::atomic<int> round{0}; // the test counts its requests; one answer each

private:
    void run() {
        int answered = 0;
        auto keepalive = std::chrono::steady_clock::now();
        while (!stop) {
            // A keepalive each second: a slow call (a 4 GiB strlen) is no silence.
            if (std::chrono::steady_clock::now() - keepalive > std::chrono::seconds(1)) {
                const std::uint8_t nothing[8] = {};
                (void)!::write(master, nothing, sizeof nothing);
                keepalive = std::chrono::steady_clock::now();
            }
            pollfd ready{master, POLLIN, 0};
            if (::poll(&ready, 1, 2) > 0) {
                std::uint8_t bytes[65536];
                const ssize_t got = ::read(master, bytes, sizeof bytes);
                received += got > 0 ? static_cast<std::size_t>(got) : 0;
            }
            // The round first, then the awaited type, then the response: an answer goes out
            // only once this round's request has cleared the previous answer.
            const int current = round;
            DeviceBridge *served = bridge;
            const std::uint32_t awaited = served != nullptr ? served->awaitedType.load() : 0;
            const bool pending = awaited != 0 && served->storedResponse.load().type != awaited;
            if (pending && answered != current) {
                std::uint8_t answer[8] = {0, 0, 0, 0, static_cast<std::uint8_t>(awaited), 0, 0, 0};
                (void)!::write(master, answer, sizeof answer);
                answered = current;
            }
        }
    }

    int master = -1;
    std::atomic<bool> stop{false};
    std::thread thread;
};

class Limits : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root = fs::temp_directory_path() / ("tarn_limits_" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        device = new AnsweringDevice();
        devsim::writeSysfsTree(root.string(),
                               devsim::SysfsDevice{"LIM0001", "Qivra USB Debug", "LIM0"},
                               device->slave);
        ASSERT_TRUE(platform::posix::setRoots((root / "sys").c_str(), (root / "dev").c_str()));
    }
    static void TearDownTestSuite() {
        nuboDevDisconnect();
        delete device;
        fs::remove_all(root);
    }

    static DeviceId listed() {
        DeviceInfo devices[NUBO_DEV_MAX_DEVICES];
        EXPECT_EQ(nuboDevListDevices(devices), 1);
        device->bridge = getDeviceBridge();
        return devices[0].deviceId;
    }

    static void connected() {
        const DeviceId id = listed();
        if (getDeviceBridge()->portHandle == platform::INVALID_PORT) {
            ASSERT_EQ(nuboDevConnect(&id), 1u);
        }
    }

    static inline fs::path root;
    static inline AnsweringDevice *device = nullptr;
};

TEST_F(Limits, TheFirstCallFindsNoMemoryForTheLibraryAndALaterOneDoes) {
    // Runs first: the DeviceBridge and its receiver thread are made by this call.
    failEachAllocation([] { return nuboDevSetConsoleWrite(nullptr); },
                       [](std::uint32_t result, bool failed) {
                           EXPECT_EQ(result, failed ? NUBO_DEV_ERR_NOT_CONNECTED : NUBO_DEV_OK);
                       });
}

TEST_F(Limits, ListingAndConnectingWithoutMemory) {
    DeviceInfo devices[NUBO_DEV_MAX_DEVICES];
    failEachAllocation([&] { return nuboDevListDevices(devices); },
                       [](std::int32_t count, bool failed) {
                           EXPECT_TRUE(count == 1 || (failed && count == 0)) << count;
                       });
    const DeviceId id = listed();
    const int descriptors = openDescriptors();
    failEachAllocation([&] { return nuboDevConnect(&id); },
                       [&](std::uint32_t result, bool failed) {
                           if (failed) {
                               // Nothing half open is left behind.
                               EXPECT_EQ(result, NUBO_DEV_ERR_NO_DEVICE);
                               EXPECT_EQ(nuboDevDisconnect(), NUBO_DEV_ERR_NOT_CONNECTED);
                               EXPECT_EQ(openDescriptors(), descriptors);
                           } else {
                               EXPECT_EQ(result, 1u);
                           }
                       });
    EXPECT_EQ(nuboDevDisconnect(), NUBO_DEV_OK);
}

TEST_F(Limits, ARequestThatCannotBeSentFailsAsAFailedWriteDoes) {
    connected();
    const fs::path package = root / "app.zip";
    std::ofstream(package, std::ios::binary) << std::string(70000, 'p');
    const struct {
        const char *what;
        std::uint32_t (*request)(const char *package);
    } requests[] = {
        {"install", [](const char *path) { return nuboDevInstall(0, path, "app"); }},
        {"uninstall", [](const char * /*path*/) { return nuboDevUninstall(0, "app"); }},
        {"launch", [](const char * /*path*/) { return nuboDevLaunch(0, "app", 1, 2, 1, "-v"); }},
        {"kill", [](const char * /*path*/) { return nuboDevKill(0); }},
    };
    for (const auto &r : requests) {
        SCOPED_TRACE(r.what);
        tarn::test::StdoutCapture capture;
        failEachAllocation(
            [&] {
                ++device->round;
                return r.request(package.c_str());
            },
            [](std::uint32_t result, bool /*failed*/) {
                // The write fails at once and says so; the device still answers.
                EXPECT_EQ(result, 0u);
            });
        const std::string output = capture.take();
        EXPECT_NE(output.find("Error. WriteFile : 8 \n"), std::string::npos) << output;
    }
}

TEST_F(Limits, APackageThatCannotBeBuiltIsRemovedAndLeavesNothingOpen) {
    const fs::path source = root / "app";
    fs::create_directories(source / "assets" / "deep");
    std::ofstream(source / "main.js") << "console.log('hi')\n";
    std::ofstream(source / "assets" / "deep" / "data.txt") << std::string(5000, 'd');
    const fs::path package = root / "built.zip";
    getDeviceBridge(); // the library's own descriptor (the receiver's wakeup) comes with it
    const int descriptors = openDescriptors();
    failEachAllocation([&] { return nuboDevCreatePackage(package.c_str(), source.c_str()); },
                       [&](std::uint32_t result, bool failed) {
                           EXPECT_EQ(result, failed ? NUBO_DEV_ERR_CREATE_PACKAGE : NUBO_DEV_OK);
                           EXPECT_EQ(fs::exists(package), !failed);
                           EXPECT_EQ(openDescriptors(), descriptors);
                       });
}

std::vector<std::string> delivered;

// The host's own allocations are not the library's to survive.
void TARN_DEVICE_CALLBACK keepText(const char *text) {
    const long armed = allocationsBeforeFailure;
    allocationsBeforeFailure = -1;
    delivered.emplace_back(text);
    allocationsBeforeFailure = armed;
}

TEST_F(Limits, AConsoleMessageWithoutMemoryIsDeliveredWholeOrNotAtAll) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const fs::path dev = root / "console-dev";
    fs::create_directories(dev);
    fs::create_symlink(ptsname(master), dev / "ttyC0");
    ASSERT_TRUE(platform::posix::setRoots((root / "sys").c_str(), dev.c_str()));
    DeviceBridge bridge;
    bridge.slots[0].status = DEVICE_STATUS_PRESENT;
    std::snprintf(bridge.slots[0].portName, PORT_NAME_SIZE, "C0");
    const DeviceId id{};
    ASSERT_EQ(bridge.connect(&id), 1u);
    bridge.consoleWrite = &keepText;
    Receiver receiver(bridge);
    const std::string text(3000, 'c');
    std::vector<std::uint8_t> message = {0xB8, 0x0B, 0, 0, MSG_CONSOLE_OUTPUT, 0, 0, 0};
    message.insert(message.end(), text.begin(), text.end());
    message.insert(message.end(), {5, 0, 0, 0, MSG_KILL, 0, 0, 0});
    tarn::test::StdoutCapture capture; // failed reads say so
    failEachAllocation(
        [&] {
            delivered.clear();
            bridge.storedResponse = StoredResponse{0, 0};
            EXPECT_EQ(::write(master, message.data(), message.size()),
                      static_cast<ssize_t>(message.size()));
            while (bridge.storedResponse.load().type == 0) {
                receiver.poll();
            }
            return delivered.size();
        },
        [&](std::size_t deliveries, bool failed) {
            // A payload without a buffer is read and dropped; a read without a record fails as
            // any read does. Either way the kill behind it is read: 3000 is a multiple of 8, so
            // even payload bytes read as headers end where the message ends.
            EXPECT_EQ(bridge.storedResponse.load(), (StoredResponse{5, MSG_KILL}));
            EXPECT_LE(deliveries, 1u);
            EXPECT_TRUE(failed || deliveries == 1);
            if (deliveries == 1) {
                EXPECT_EQ(delivered.front(), text);
            }
        });
    capture.take();
    EXPECT_EQ(bridge.disconnect(), NUBO_DEV_OK);
    ::close(master);
    platform::posix::setRoots((root / "sys").c_str(), (root / "dev").c_str());
}

// A string of `length` bytes 'a' without committing `length` bytes of memory: one 64 MiB block
// mapped over and over, then a last page with the rest and the terminator.
class HugeString {
public:
    explicit HugeString(std::uint64_t length) : size(length + 1) {
        constexpr std::size_t block = 64u << 20;
        const int fd = ::memfd_create("tarn-huge", 0);
        EXPECT_EQ(::ftruncate(fd, block), 0);
        void *fill = ::mmap(nullptr, block, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        std::memset(fill, 'a', block);
        ::munmap(fill, block);
        const std::size_t blocks = static_cast<std::size_t>(length / block);
        base = static_cast<char *>(
            ::mmap(nullptr, size + block, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        for (std::size_t i = 0; i < blocks; ++i) {
            ::mmap(base + i * block, block, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0);
        }
        ::close(fd);
        char *tail = base + blocks * block;
        const std::size_t rest = static_cast<std::size_t>(length % block);
        ::mmap(tail, rest + 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
               0);
        std::memset(tail, 'a', rest);
        tail[rest] = '\0';
    }
    ~HugeString() { ::munmap(base, size + (64u << 20)); }
    HugeString(const HugeString &) = delete;
    HugeString &operator=(const HugeString &) = delete;

    const char *text() const { return base; }

private:
    std::size_t size;
    char *base = nullptr;
};

TEST_F(Limits, NamesAndArgumentsTooLargeForOneMessageAreRefusedWithNothingSent) {
    if (sizeof(void *) < 8) {
        GTEST_SKIP() << "needs a 64-bit address space";
    }
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer's shadow of 6 GiB of mappings exhausts the memory";
#endif
    connected();
    const HugeString fourGiBAndThree((std::uint64_t{1} << 32) + 3); // 3 bytes in a 32-bit size
    const HugeString twoGiB(std::uint64_t{1} << 31);
    const std::size_t before = device->received;
    EXPECT_EQ(nuboDevUninstall(0, fourGiBAndThree.text()), NUBO_DEV_ERR_TOO_LARGE);
    EXPECT_EQ(nuboDevInstall(0, "/nonexistent.zip", fourGiBAndThree.text()),
              NUBO_DEV_ERR_TOO_LARGE);
    EXPECT_EQ(nuboDevLaunch(0, twoGiB.text(), 0, 0, 1, twoGiB.text()), NUBO_DEV_ERR_TOO_LARGE);
    // The link is as it was, and the kill's bytes are the first the device gets after `before`:
    // the pty keeps their order, so anything the refused calls sent would come ahead of them.
    ++device->round;
    EXPECT_EQ(nuboDevKill(0), 0u);
    const std::size_t kill = FRAME_HEADER_SIZE + 4;
    EXPECT_TRUE(waitUntil([&] { return device->received >= before + kill; }, HANG_LIMIT));
    EXPECT_EQ(device->received, before + kill);
}

} // namespace
} // namespace tarn::test
