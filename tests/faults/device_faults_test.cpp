// The fault matrix, device side: each row a device that misbehaves in one way, on a real pty, and
// what the host must see. Every request ends (no hang), with the failure's result code (never a
// success), and the link is left closed or usable as the row says. Rows that wait for the
// watchdog take a little over 5 s each; ctest runs them side by side.
#include <sys/file.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <algorithm>
#include <thread>

#include "bridge/device_bridge.h"
#include "common/progress.h"
#include "device_fault_fixture.h"
#include "device_results.h"
#include "support/stdout_capture.h"

namespace tarn::faults {
namespace {

using devsim::EngineOptions;

using devsim::MSG_KILL;

// The rows of one shape: a device whose options carry the fault, the link opened, one request on a
// thread of its own (a kill, or an install of an incompressible package), the fault set off while
// it waits, and the result that must come back within HANG_LIMIT.
struct HangRow {
    const char *name;
    EngineOptions options;
    std::size_t packageBytes; // 0: the request is a kill; otherwise an install of this size
    std::uint32_t expected;
    // Each runs on the test thread, may be null: before the request, while it waits, and after.
    void (*before)(devsim::Engine &device);
    void (*inject)(devsim::Engine &device);
    void (*after)(devsim::Engine &device);
};

EngineOptions unplugAfter(std::uint64_t bytes) {
    EngineOptions options;
    options.unplugAfterBytes = bytes;
    return options;
}

EngineOptions silentAfter(std::size_t requests) {
    EngineOptions options;
    options.silentAfterRequests = requests;
    return options;
}

EngineOptions answersAsType(std::uint32_t type) {
    EngineOptions options;
    options.responseType = type;
    return options;
}

// The kill's answer comes after `delay`; `garbageSeed` seeds the garbage a row sends.
EngineOptions killAnsweredAfter(milliseconds delay, std::uint32_t garbageSeed = 1) {
    EngineOptions options;
    options.delays[MSG_KILL] = delay;
    options.garbageSeed = garbageSeed;
    return options;
}

void waitForTheRequest(devsim::Engine &device) {
    ASSERT_TRUE(device.waitForRequests(1, milliseconds(5000)));
}

const HangRow HANG_ROWS[] = {
    {"UnpluggedInTheMiddleOfAnInstallUpload", unplugAfter(300000), 3 << 20, NUBO_DEV_ERR_LINK_LOST,
     nullptr, nullptr,
     [](devsim::Engine &device) {
         EXPECT_TRUE(device.unplugged());
         // The watchdog closed the link: nothing is left open, and later requests say so.
         EXPECT_EQ(nuboDevKill(0), NUBO_DEV_ERR_NOT_CONNECTED);
         EXPECT_EQ(nuboDevDisconnect(), NUBO_DEV_ERR_NOT_CONNECTED);
     }},
    // The one request it still answers comes back with the device's own result, then it says
    // nothing while 8 MiB go out.
    {"FallsSilentDuringALongUpload", silentAfter(1), 8 << 20, NUBO_DEV_ERR_LINK_LOST,
     [](devsim::Engine & /*device*/) {
         EXPECT_EQ(nuboDevUninstall(0, "absent"), devsim::DEVSIM_ERR_NO_SUCH_APP);
     },
     nullptr,
     [](devsim::Engine & /*device*/) {
         EXPECT_EQ(nuboDevDisconnect(), NUBO_DEV_ERR_NOT_CONNECTED);
     }},
    // Every answer claims to be an uninstall's; once the wrong one is in, the device says
    // nothing more.
    {"AnswersOnlyWithTheWrongTypeThenFallsSilent", answersAsType(6), 0, NUBO_DEV_ERR_LINK_LOST,
     nullptr,
     [](devsim::Engine &device) {
         const DeviceBridge &bridge = *getDeviceBridge();
         ASSERT_TRUE(
             test::waitUntil([&] { return bridge.storedResponse.load().type == 6; }, HANG_LIMIT));
         device.setSilent(true);
     },
     [](devsim::Engine &device) { EXPECT_EQ(device.requests().size(), 1u); }},
    // 0x7FFFFFFF bytes announced, then one byte a second: no working device does that, and the
    // link goes at once rather than sitting in the payload for ever. (The answer would come far
    // too late.)
    {"HugeConsoleLengthThenATrickleThenSilence", killAnsweredAfter(milliseconds(60000)), 0,
     NUBO_DEV_ERR_LINK_LOST, nullptr,
     [](devsim::Engine &device) {
         waitForTheRequest(device);
         device.sendHugeConsole(0x7FFFFFFF);
     },
     [](devsim::Engine &device) { EXPECT_TRUE(device.waitForUnlink(milliseconds(2000))); }},
    // Whole headers' worth, so the stream is in step again when the answer follows; the link
    // survives it.
    {"GarbageAtFullSpeedThenAValidResponse", killAnsweredAfter(milliseconds(1500), 3), 0,
     devsim::DEVSIM_ERR_NOT_RUNNING, nullptr,
     [](devsim::Engine &device) {
         waitForTheRequest(device);
         for (int burst = 0; burst < 8; ++burst) {
             device.sendGarbage(200);
         }
     },
     [](devsim::Engine & /*device*/) {
         EXPECT_EQ(nuboDevUninstall(0, "absent"), devsim::DEVSIM_ERR_NO_SUCH_APP);
     }},
    // Three bytes of a header, then nothing: the bytes sit in the queue and must not pass for a
    // device that is alive.
    {"FreezesInTheMiddleOfAMessage", killAnsweredAfter(milliseconds(60000)), 0,
     NUBO_DEV_ERR_LINK_LOST, nullptr,
     [](devsim::Engine &device) {
         waitForTheRequest(device);
         device.sendRaw({0x01, 0x02, 0x03});
         device.setSilent(true);
     },
     nullptr},
};

// Names the row in the test's name (ctest shows the value in place of its index).
void PrintTo(const HangRow &row, std::ostream *out) {
    *out << row.name;
}

class HangFault : public DeviceFault, public ::testing::WithParamInterface<HangRow> {};

TEST_P(HangFault, EndsWithinTheLimitWithTheRowsResult) {
    const HangRow &row = GetParam();
    startDevice(row.options);
    connect();
    if (row.before != nullptr) {
        row.before(*device);
    }
    const fs::path package = row.packageBytes > 0 ? bigFile(row.packageBytes) : fs::path();
    std::future<std::uint32_t> result =
        row.packageBytes > 0
            ? test::startRequest([package] { return nuboDevInstall(0, package.c_str(), "app"); })
            : test::startRequest([] { return nuboDevKill(0); });
    if (row.inject != nullptr) {
        row.inject(*device);
    }
    // Awaited even when the injection failed, so no request outlives the test.
    EXPECT_EQ(test::resultWithin(result, HANG_LIMIT), row.expected);
    if (row.after != nullptr) {
        row.after(*device);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, HangFault, ::testing::ValuesIn(HANG_ROWS));

TEST_F(DeviceFault, PortHeldOpenByAnotherProcess) {
    startDevice({});
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // Holds the port the way an open link does, until told to let go.
        const int port = ::open(ptyPath.c_str(), O_RDWR | O_NOCTTY);
        const char held = (port >= 0 && ::flock(port, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
        (void)!::write(ready[1], &held, 1);
        char go = 0;
        (void)!::read(release[0], &go, 1);
        std::_Exit(0);
    }
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ASSERT_EQ(held, 'y');
    EXPECT_EQ(nuboDevConnect(&id), NUBO_DEV_ERR_NO_DEVICE);
    EXPECT_EQ(nuboDevDisconnect(), NUBO_DEV_ERR_NOT_CONNECTED);
    (void)!::write(release[1], "x", 1);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    for (const int descriptor : {ready[0], ready[1], release[0], release[1]}) {
        ::close(descriptor);
    }
    connect();
    EXPECT_EQ(nuboDevKill(0), devsim::DEVSIM_ERR_NOT_RUNNING);
}

// Counts what an install got onto the link.
class SentBytes final : public ProgressObserver {
public:
    void packedFile(const char * /*entryName*/, std::uint64_t /*bytes*/) override {}
    void sentBytes(std::uint64_t sent, std::uint64_t /*total*/) override { last = sent; }
    std::uint64_t last = 0;
};

// Unplugged 300 KB into a 16 MiB upload: the upload stops at the first write that fails rather
// than reading and "sending" the rest piece by piece, and that failure is the one line printed
// (none when the receiver saw the unplug first and closed the link).
TEST_F(DeviceFault, AnUnplugMidInstallStopsTheUploadWithoutAFloodOfMessages) {
    startDevice(unplugAfter(300000));
    connect();
    const fs::path package = bigFile(16 << 20);
    SentBytes sent;
    setProgressObserver(&sent);
    tarn::test::StdoutCapture capture;
    EXPECT_EQ(withinLimit([&] { return nuboDevInstall(0, package.c_str(), "app"); }),
              NUBO_DEV_ERR_LINK_LOST);
    const std::string output = capture.take();
    setProgressObserver(nullptr);
    EXPECT_TRUE(device->unplugged());
    EXPECT_LE(std::count(output.begin(), output.end(), '\n'), 1) << output;
    EXPECT_LT(sent.last, std::uint64_t{1} << 20);
}

TEST_F(DeviceFault, ListingWhileConnectedRewritesTheOpenSlot) {
    startDevice({});
    connect();
    DeviceInfo devices[NUBO_DEV_MAX_DEVICES];
    for (int listing = 0; listing < 3; ++listing) {
        ASSERT_EQ(nuboDevListDevices(devices), 1);
        EXPECT_STREQ(devices[0].name, "FAULT1");
    }
    EXPECT_EQ(nuboDevConnect(&id), NUBO_DEV_ERR_ALREADY_CONNECTED);
    EXPECT_EQ(nuboDevKill(0), devsim::DEVSIM_ERR_NOT_RUNNING);
    EXPECT_EQ(nuboDevDisconnect(), NUBO_DEV_OK);
}

// Cuts the package down to a few bytes once its first piece is on the link.
class ShrinkAfterFirstPiece final : public ProgressObserver {
public:
    explicit ShrinkAfterFirstPiece(fs::path file) : path(std::move(file)) {}
    void packedFile(const char * /*entryName*/, std::uint64_t /*bytes*/) override {}
    void sentBytes(std::uint64_t sent, std::uint64_t /*total*/) override {
        if (sent == 65535) {
            fs::resize_file(path, 1000);
        }
    }

private:
    fs::path path;
};

TEST_F(DeviceFault, APackageThatShrinksWhileItIsSent) {
    EngineOptions options;
    options.recordHostPath = (fs::path(::testing::TempDir()) / "tarn_shrink_host.bin").string();
    startDevice(options);
    connect();
    const fs::path source = root / "app";
    fs::create_directories(source);
    fs::copy_file(bigFile(300000), source / "data.bin");
    const fs::path package = root / "app.zip";
    ASSERT_EQ(nuboDevCreatePackage(package.c_str(), source.c_str()), NUBO_DEV_OK);
    const auto size = static_cast<std::uint32_t>(fs::file_size(package));
    ASSERT_EQ(nuboDevInstall(0, package.c_str(), "whole"), devsim::DEVSIM_OK);

    ShrinkAfterFirstPiece shrink(package);
    setProgressObserver(&shrink);
    const std::uint32_t result = nuboDevInstall(0, package.c_str(), "cut");
    setProgressObserver(nullptr);
    // The device still got exactly the size announced, the missing part as zeros; it refuses
    // the broken archive, and the host passes that on rather than a success.
    EXPECT_EQ(result, devsim::DEVSIM_ERR_BAD_PACKAGE);
    const std::vector<devsim::HostRequest> requests = device->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].packageSize, size);
    // The package is the last of what the host sent. (What stdio had already read ahead past the
    // first piece may still come from the file.)
    const std::vector<std::uint8_t> sent = device->hostBytes();
    ASSERT_GE(sent.size(), size);
    EXPECT_TRUE(std::all_of(sent.end() - size + 2L * 65535, sent.end(),
                            [](std::uint8_t byte) { return byte == 0; }));
    std::remove(options.recordHostPath.c_str());
    EXPECT_EQ(device->installedApps(), std::vector<std::string>{"whole"});
}

} // namespace
// A device may answer a kill as soon as its header is in: its payload tells it nothing. Every
// such answer completes its kill; none is taken for a stray that came before the request.
TEST_F(DeviceFault, AnAnswerSentAtTheHeaderCompletesItsRequest) {
    EngineOptions options;
    options.answerKillsAtHeader = true;
    startDevice(options);
    connect();
    constexpr int KILLS = 3000;
    std::future<std::uint32_t> kills = test::startRequest([] {
        for (int kill = 0; kill < KILLS; ++kill) {
            if (const std::uint32_t result = nuboDevKill(0);
                result != devsim::DEVSIM_ERR_NOT_RUNNING) {
                return result;
            }
        }
        return devsim::DEVSIM_ERR_NOT_RUNNING;
    });
    EXPECT_EQ(test::resultWithin(kills, HANG_LIMIT), devsim::DEVSIM_ERR_NOT_RUNNING);
    EXPECT_EQ(device->requests().size(), std::size_t{KILLS});
}

} // namespace tarn::faults
