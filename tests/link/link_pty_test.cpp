// The posix port on a real pty: the library opens the slave through a device root laid out for
// the test, and the test plays the device on the master side.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/device_bridge.h"
#include "link/messages.h"
#include "link/receiver.h"
#include "platform/clock.h"
#include "platform/posix/roots.h"
#include "platform/serial.h"
#include "support/frames.h"
#include "support/stdout_capture.h"
#include "support/time_limit.h"

namespace tarn::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::mutex consoleLock;
std::condition_variable consoleArrived;
std::vector<std::string> consoleTexts;

void TARN_DEVICE_CALLBACK recordConsole(const char *text) {
    const std::lock_guard<std::mutex> guard(consoleLock);
    consoleTexts.emplace_back(text);
    consoleArrived.notify_all();
}

// A pty's master with its slave ready to open; -1 when none could be made.
int openMaster() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master >= 0 && (grantpt(master) != 0 || unlockpt(master) != 0)) {
        ::close(master);
        return -1;
    }
    return master;
}

class Pty : public ::testing::Test {
protected:
    void SetUp() override {
        master = openMaster();
        ASSERT_GE(master, 0);
        root = std::filesystem::temp_directory_path() / ("tarn_pty_" + std::to_string(::getpid()));
        std::filesystem::create_directories(root);
        std::filesystem::create_symlink(ptsname(master), root / "ttyT0");
        ASSERT_TRUE(platform::posix::setRoots("", root.c_str()));
        bridge.slots[0].status = DEVICE_STATUS_PRESENT;
        std::snprintf(bridge.slots[0].portName, PORT_NAME_SIZE, "T0");
        polling = std::thread([this] {
            Receiver receiver(bridge);
            while (!stop) {
                receiver.poll();
                platform::sleepMs(POLL_INTERVAL_MS);
            }
        });
        const DeviceId id{};
        ASSERT_EQ(bridge.connect(&id), 1u);
    }

    void TearDown() override {
        bridge.disconnect();
        stop = true;
        polling.join();
        bridge.consoleWrite = nullptr;
        ::close(master);
        std::filesystem::remove_all(root);
        platform::posix::setRoots("", "/dev");
    }

    // Device side.
    Bytes readExact(std::size_t count) const {
        Bytes bytes(count);
        std::size_t got = 0;
        while (got < count) {
            pollfd ready{master, POLLIN, 0};
            if (::poll(&ready, 1, 5000) <= 0) {
                break;
            }
            const ssize_t n = ::read(master, bytes.data() + got, count - got);
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
        return bytes;
    }
    void send(const Bytes &bytes) const {
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    int master = -1;
    std::filesystem::path root;
    DeviceBridge bridge;
    std::atomic<bool> stop{false};
    std::thread polling;
};

TEST_F(Pty, InstallSendsEveryByteUnchangedAndReturnsTheDevicesResult) {
    Bytes package(100000);
    for (std::size_t i = 0; i < package.size(); ++i) {
        package[i] =
            static_cast<std::uint8_t>(i * 131 + i / 256); // every byte value, CR and ^C too
    }
    const std::filesystem::path path = root / "app.zip";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(package.data()),
               static_cast<std::streamsize>(package.size()));
    auto result = startRequest([&] { return bridge.install(path.c_str(), "app"); });
    const Bytes request = readExact(8 + 16);
    ASSERT_EQ(request.size(), 24u);
    EXPECT_EQ(readU32(&request[0]), 1u);
    EXPECT_EQ(readU32(&request[4]), static_cast<std::uint32_t>(MSG_INSTALL));
    EXPECT_EQ(readU32(&request[20]), package.size());
    EXPECT_EQ(readExact(package.size()), package);
    send(header(0x2A, MSG_INSTALL));
    EXPECT_EQ(resultWithin(result, HANG_LIMIT), 0x2Au);
}

TEST_F(Pty, ConsoleOutputReachesTheCallback) {
    consoleTexts.clear();
    bridge.consoleWrite = &recordConsole;
    Bytes message = header(11, MSG_CONSOLE_OUTPUT);
    for (const char c : std::string("hello\r\nworld")) {
        message.push_back(static_cast<std::uint8_t>(c));
    }
    message.resize(8 + 11);
    send(message);
    std::unique_lock<std::mutex> guard(consoleLock);
    ASSERT_TRUE(consoleArrived.wait_for(guard, std::chrono::seconds(5),
                                        [] { return !consoleTexts.empty(); }));
    EXPECT_EQ(consoleTexts, (std::vector<std::string>{"hello\r\nworl"}));
}

TEST_F(Pty, TheOpenPortIsHeldExclusivelyAndMissingPortsAreRefused) {
    char path[platform::DEVICE_PATH_SIZE];
    platform::formatDevicePath(path, "T0");
    EXPECT_EQ(platform::openPort(path), platform::INVALID_PORT);
    ASSERT_EQ(bridge.disconnect(), NUBO_DEV_OK);
    const DeviceId id{};
    EXPECT_EQ(bridge.connect(&id), 1u); // the same port again, once let go
    for (const char *name : {"T9", "", "../T0"}) {
        platform::formatDevicePath(path, name);
        EXPECT_EQ(platform::openPort(path), platform::INVALID_PORT) << name;
    }
}

// Raw from the moment it opens, before the link is published: a tty in its default mode would
// echo the device's bytes (a keepalive's zeros as "^@") back into the device's stream.
// The port as another program may leave it: cooked, with software and hardware flow control, two
// stop bits. Every one of these would change or stop bytes of the link.
TEST_F(Pty, ThePortOpensRawWhateverModeItWasLeftIn) {
    ASSERT_EQ(bridge.disconnect(), NUBO_DEV_OK);
    termios settings{};
    ASSERT_EQ(::tcgetattr(master, &settings), 0);
    const tcflag_t input = ICRNL | IXON | IXOFF | IXANY | INPCK | ISTRIP;
    const tcflag_t control = CRTSCTS | CSTOPB | PARENB;
    const tcflag_t local = ECHO | ICANON | ISIG | IEXTEN;
    settings.c_iflag |= input;
    settings.c_oflag |= OPOST | ONLCR;
    settings.c_cflag |= control;
    settings.c_lflag |= local | ECHOCTL;
    ASSERT_EQ(::tcsetattr(master, TCSANOW, &settings), 0);
    char path[platform::DEVICE_PATH_SIZE];
    platform::formatDevicePath(path, "T0");
    const platform::PortHandle port = platform::openPort(path);
    ASSERT_NE(port, platform::INVALID_PORT);
    ASSERT_EQ(::tcgetattr(master, &settings), 0);
    EXPECT_EQ(settings.c_iflag & input, 0u);
    EXPECT_EQ(settings.c_oflag & OPOST, 0u);
    EXPECT_EQ(settings.c_cflag & control, 0u);
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_lflag & local, 0u);
    send(header(0, 0));
    pollfd echoed{master, POLLIN, 0};
    EXPECT_EQ(::poll(&echoed, 1, 100), 0) << "the port echoed the device's bytes";
    platform::closePort(port);
}

TEST_F(Pty, ClosingTheLinkEndsAWriteTheDeviceDoesNotTake) {
    const std::filesystem::path path = root / "big.zip";
    std::ofstream(path, std::ios::binary).write(std::string(4 << 20, 'p').data(), 4 << 20);
    tarn::test::StdoutCapture capture;
    auto result = startRequest([&] { return bridge.install(path.c_str(), "app"); });
    // The device takes the request and the package's first byte, then nothing more: the package
    // is under way, and far more than a pty holds, so its write cannot finish.
    EXPECT_EQ(readExact(24 + 1).size(), 25u);
    link::closeLink(bridge);
    EXPECT_EQ(resultWithin(result, HANG_LIMIT), NUBO_DEV_ERR_LINK_LOST);
    // Whether the close met the write waiting for room or about to wait, it was cancelled on
    // purpose: nothing is printed for it, and no piece follows it.
    EXPECT_EQ(capture.take(), "");
}

TEST_F(Pty, APortAnotherProcessHoldsOpenIsRefusedUntilItLetsGo) {
    ASSERT_EQ(bridge.disconnect(), NUBO_DEV_OK);
    int release[2];
    int opened[2];
    ASSERT_EQ(::pipe(release), 0);
    ASSERT_EQ(::pipe(opened), 0);
    const std::string slave = (root / "ttyT0").string();
    const pid_t holder = ::fork();
    if (holder == 0) {
        // A terminal program that had the port open first: it holds it until told to go.
        const int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
        char byte = fd >= 0 ? 'y' : 'n';
        (void)!::write(opened[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ASSERT_GT(holder, 0);
    char byte = 0;
    ASSERT_EQ(::read(opened[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    const DeviceId id{};
    EXPECT_EQ(bridge.connect(&id), NUBO_DEV_ERR_NO_DEVICE);
    EXPECT_EQ(bridge.portHandle, platform::INVALID_PORT);
    ASSERT_EQ(::write(release[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    for (const int fd : {release[0], release[1], opened[0], opened[1]}) {
        ::close(fd);
    }
    EXPECT_EQ(bridge.connect(&id), 1u);
}

TEST(PtyPort, APtyWhoseDeviceEndClosesReportsThePortGone) {
    const int master = openMaster();
    ASSERT_GE(master, 0);
    const platform::PortHandle port = platform::openPort(ptsname(master));
    ASSERT_NE(port, platform::INVALID_PORT);
    platform::WaitingInput input;
    input.queued = 1;
    EXPECT_TRUE(platform::inputWaiting(port, true, input));
    EXPECT_EQ(input.queued, 0u);
    // The kernel hangs the tty up: what is left unread goes with it, and every call fails.
    ::close(master);
    EXPECT_FALSE(platform::inputWaiting(port, false, input));
    EXPECT_TRUE(platform::portGone(platform::lastError()));
    std::uint8_t byte = 0;
    platform::Transfer *transfer = platform::createTransfer();
    EXPECT_FALSE(platform::startRead(port, &byte, 1, transfer));
    EXPECT_TRUE(platform::portGone(platform::lastError()));
    platform::destroyTransfer(transfer);
    platform::closePort(port);
}

// The posix pause takes no byte: a pause that bytes end leaves every one of them queued, counted
// exactly and read in order.
TEST(PtyPort, APauseThatBytesEndLeavesThemAllQueued) {
    const int master = openMaster();
    ASSERT_GE(master, 0);
    const platform::PortHandle port = platform::openPort(ptsname(master));
    ASSERT_NE(port, platform::INVALID_PORT);
    platform::Wakeup *wakeup = platform::createWakeup();
    ASSERT_NE(wakeup, nullptr);
    ASSERT_EQ(::write(master, "abc", 3), 3);
    platform::awaitInput(port, wakeup, 60000);
    platform::WaitingInput input;
    ASSERT_TRUE(platform::inputWaiting(port, false, input));
    EXPECT_FALSE(input.tookByte);
    EXPECT_EQ(input.queued, 3u);
    char bytes[3] = {};
    platform::Transfer *transfer = platform::createTransfer();
    EXPECT_TRUE(platform::startRead(port, bytes, 3, transfer));
    EXPECT_EQ(std::string(bytes, 3), "abc");
    ASSERT_TRUE(platform::inputWaiting(port, true, input));
    EXPECT_EQ(input.queued, 0u);
    platform::destroyTransfer(transfer);
    platform::destroyWakeup(wakeup);
    platform::closePort(port);
    ::close(master);
}

} // namespace
} // namespace tarn::test
