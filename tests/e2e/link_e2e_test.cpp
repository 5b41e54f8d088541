// The link end to end: the library's requests, receiver and watchdog on a real pty against the
// simulated device.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <thread>

#include <unistd.h>

#include "device_results.h"
#include "e2e_support.h"
#include "pty.h"

namespace tarn::e2e {
namespace {

using namespace devsim;
using namespace std::chrono_literals;

const std::vector<std::pair<std::string, std::string>> SCRIPTED_APP = {
    {"Application/main.lua", "print('hi')\n"},
    {"Application/console.txt", "first line\nsecond line\nlast line\n"},
};

TEST_F(DeviceTest, InstallSendsTheRequestAndPackageBytesExactlyAndStoresTheApp) {
    connect();
    // Bigger than one 65535-byte piece, so the stream is cut.
    const std::string big(150000, 'x');
    const auto package = makePackage("big", {{"Application/big.txt", big}});
    ASSERT_EQ(nuboDevInstall(77, package.c_str(), "demo"), DEVSIM_OK);

    const std::vector<std::uint8_t> file = readFile(package);
    const std::vector<HostRequest> requests = device_->requests();
    ASSERT_EQ(requests.size(), 1U);
    const std::vector<std::uint8_t> expected = concat({header(requests[0].sequence, MSG_INSTALL),
                                                       u32(4 + 9),
                                                       u32(4 + 1),
                                                       {'d', 'e', 'm', 'o', 0},
                                                       u32(static_cast<std::uint32_t>(file.size())),
                                                       file});
    EXPECT_EQ(device_->hostBytes(), expected);
    EXPECT_EQ(requests[0].sequence, 1U);
    EXPECT_EQ(device_->installedApps(), std::vector<std::string>{"demo"});
}

TEST_F(DeviceTest, RequestResultsPassThroughUnchanged) {
    connect();
    const auto good = makePackage("good", SCRIPTED_APP);
    const auto outside = makePackage("outside", {{"Other/file.txt", "x"}});
    const auto notZip = root_ / "not.zip";
    std::ofstream(notZip) << "this is no archive";
    struct Case {
        const char *what;
        std::function<std::uint32_t()> request;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"install", [&] { return nuboDevInstall(0, good.c_str(), "app"); }, DEVSIM_OK},
        {"entry outside Application/", [&] { return nuboDevInstall(0, outside.c_str(), "bad"); },
         DEVSIM_ERR_BAD_PACKAGE},
        {"not a ZIP", [&] { return nuboDevInstall(0, notZip.c_str(), "bad"); },
         DEVSIM_ERR_BAD_PACKAGE},
        {"empty name", [&] { return nuboDevUninstall(0, ""); }, DEVSIM_ERR_BAD_REQUEST},
        {"kill with nothing running", [] { return nuboDevKill(0); }, DEVSIM_ERR_NOT_RUNNING},
        {"launch unknown", [] { return nuboDevLaunch(0, "nope", 0, 0, 1, ""); },
         DEVSIM_ERR_NO_SUCH_APP},
        {"uninstall", [] { return nuboDevUninstall(0, "app"); }, DEVSIM_OK},
        {"uninstall again", [] { return nuboDevUninstall(0, "app"); }, DEVSIM_ERR_NO_SUCH_APP},
        {"forced install result",
         [&] {
             device_->setResult(MSG_INSTALL, 0xDEADBEEF);
             return nuboDevInstall(0, good.c_str(), "app");
         },
         0xDEADBEEF},
        {"forced kill result",
         [&] {
             device_->setResult(MSG_KILL, 0x80010001);
             return nuboDevKill(0);
         },
         0x80010001},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.request(), c.expected) << c.what;
    }
    EXPECT_TRUE(device_->installedApps().empty());
}

TEST_F(DeviceTest, LaunchedConsoleOutputReachesTheCallbackAsCStrings) {
    connect();
    const auto package = makePackage("app", SCRIPTED_APP);
    ASSERT_EQ(nuboDevInstall(0, package.c_str(), "app"), DEVSIM_OK);
    ASSERT_EQ(nuboDevLaunch(0, "app", 0, 255, 1, "-v"), DEVSIM_OK);
    ASSERT_TRUE(ConsoleLog::waitFor(3, 3000ms));
    EXPECT_EQ(ConsoleLog::messages(),
              (std::vector<std::string>{"first line\n", "second line\n", "last line\n"}));
    EXPECT_EQ(device_->runningApp(), "app");

    const HostRequest launch = device_->requests().back();
    EXPECT_EQ(launch.launchOption1, 0);
    EXPECT_EQ(launch.launchOption2, 255);
    EXPECT_EQ(launch.keepLink, 1);
    EXPECT_EQ(launch.arguments, "-v");

    // Output on demand, an empty message among it, and a message with bytes past a zero.
    device_->sendConsole("");
    device_->sendConsole(std::string("cut\0tail", 8));
    ASSERT_TRUE(ConsoleLog::waitFor(5, 3000ms));
    EXPECT_EQ(ConsoleLog::messages()[3], "");
    EXPECT_EQ(ConsoleLog::messages()[4], "cut");

    EXPECT_EQ(nuboDevKill(0), DEVSIM_OK);
    EXPECT_EQ(device_->runningApp(), std::nullopt);
    EXPECT_EQ(nuboDevKill(0), DEVSIM_ERR_NOT_RUNNING);
}

// From a source folder to a running application: the library's own package passes the device's
// check (every entry under Application/, each file inflating to its size and CRC), a file of
// pieces among them.
TEST_F(DeviceTest, APackedFolderInstallsAndRuns) {
    connect();
    const std::filesystem::path source = root_ / "folder";
    std::filesystem::create_directories(source / "assets");
    std::ofstream(source / "console.txt") << "packed and running\n";
    std::ofstream(source / "assets/data.bin") << std::string(70000, 'd');
    std::ofstream pieced(source / "assets/pieced.log");
    for (int line = 0; line < 400000; ++line) {
        pieced << line << " event " << line % 977 << '\n';
    }
    pieced.close();
    const std::filesystem::path package = root_ / "folder.zip";
    ASSERT_EQ(nuboDevCreatePackage(package.c_str(), source.c_str()), NUBO_DEV_OK);
    ASSERT_EQ(nuboDevInstall(0, package.c_str(), "packed"), DEVSIM_OK);
    ASSERT_EQ(nuboDevLaunch(0, "packed", 0, 0, 1, ""), DEVSIM_OK);
    ASSERT_TRUE(ConsoleLog::waitFor(1, 3000ms));
    EXPECT_EQ(ConsoleLog::messages()[0], "packed and running\n");
}

TEST_F(DeviceTest, LaunchWithoutKeepLinkClosesTheLinkAfterSuccess) {
    connect();
    const auto package = makePackage("plain", {{"Application/main.lua", "x"}});
    ASSERT_EQ(nuboDevInstall(0, package.c_str(), "plain"), DEVSIM_OK);
    // A refused launch keeps the link.
    device_->setResult(MSG_LAUNCH, 0x42);
    EXPECT_EQ(nuboDevLaunch(0, "plain", 1, 2, 0, "a b"), 0x42U);
    device_->setResult(MSG_LAUNCH, std::nullopt);
    EXPECT_EQ(nuboDevLaunch(0, "plain", 1, 2, 0, "a b"), DEVSIM_OK);
    EXPECT_EQ(nuboDevKill(0), NUBO_DEV_ERR_NOT_CONNECTED);
    EXPECT_TRUE(device_->waitForUnlink(2000ms));
    // The device kept running the app; a new link reaches it.
    ASSERT_EQ(nuboDevConnect(&id_), 1U);
    EXPECT_EQ(nuboDevKill(0), DEVSIM_OK);
}

TEST_F(DeviceTest, ResponsesOfOtherTypesNeverCompleteARequest) {
    connect();
    const auto package = makePackage("app", SCRIPTED_APP);
    device_->setDecoyTypes(
        {1, 4, MSG_INSTALL, MSG_UNINSTALL, MSG_LAUNCH, MSG_KILL, 10, 0xFFFFFFFF});
    EXPECT_EQ(nuboDevInstall(0, package.c_str(), "app"), DEVSIM_OK);
    EXPECT_EQ(nuboDevKill(0), DEVSIM_ERR_NOT_RUNNING);
    EXPECT_EQ(nuboDevUninstall(0, "app"), DEVSIM_OK);
}

TEST_F(DeviceTest, AStrayResponseSentBeforeARequestNeverAnswersIt) {
    // Every kill is answered together with an uninstall answer nobody asked for; the uninstall
    // that follows must get the device's own answer, sent only once it has arrived.
    connect();
    device_->setResult(MSG_KILL, 0x42);
    device_->setResult(MSG_UNINSTALL, 0x55);
    device_->setDelay(MSG_UNINSTALL, 20ms);
    device_->setStrayTypes({MSG_UNINSTALL});
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(nuboDevKill(0), 0x42U);
        EXPECT_EQ(nuboDevUninstall(0, "app"), 0x55U);
    }
}

// The console callback closes the link now and then (or closes it and opens it again) while the
// host's thread keeps making requests against a device that floods the console: every request
// ends, with the device's answer or with the link gone. TARN_SOAK_SECONDS sets how long (a
// moment here; scripts/soak-link.sh runs it for a minute).
DeviceId soakId{};

// A link closed in the middle of a request leaves the device with part of it; the simulator starts
// afresh only once it has seen the link go, so a new link is opened a moment later.
void reopen() {
    std::this_thread::sleep_for(100ms);
    nuboDevConnect(&soakId);
}

std::atomic<int> callbackCalls{0};
std::atomic<int> callbackCloses{0};
std::atomic<bool> reopenInCallback{false};

void TARN_DEVICE_CALLBACK closingCallback(const char * /*text*/) {
    if (++callbackCalls % 100 != 0) {
        return;
    }
    if (nuboDevDisconnect() == NUBO_DEV_OK) {
        ++callbackCloses;
    }
    if (reopenInCallback) {
        reopen();
    }
}

class CallbackCloses : public DeviceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CallbackCloses, EveryRequestEndsWhileTheCallbackClosesTheLink) {
    const char *seconds = std::getenv("TARN_SOAK_SECONDS");
    const auto length = std::chrono::seconds(seconds != nullptr ? std::atoi(seconds) : 2);
    connect();
    const auto package = makePackage("soak", SCRIPTED_APP);
    soakId = id_;
    reopenInCallback = GetParam();
    callbackCalls = callbackCloses = 0;
    nuboDevSetConsoleWrite(&closingCallback);
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        const std::string line(63, 'f');
        while (flooding) {
            for (int i = 0; i < 50; ++i) {
                device_->sendConsole(line);
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    auto host = std::async(std::launch::async, [&] {
        std::map<std::uint32_t, int> results;
        for (const auto end = Clock::now() + length; Clock::now() < end;) {
            const std::uint32_t outcomes[] = {nuboDevKill(0), nuboDevUninstall(0, "none"),
                                              nuboDevLaunch(0, "none", 0, 0, 1, ""),
                                              nuboDevInstall(0, package.c_str(), "app")};
            for (const std::uint32_t result : outcomes) {
                ++results[result];
                if (result == NUBO_DEV_ERR_NOT_CONNECTED) {
                    reopen();
                }
            }
        }
        return results;
    });
    const bool ended = host.wait_for(length + 30s) == std::future_status::ready;
    flooding = false;
    flood.join();
    // No callback of this test's may run on, nor the rest of the flood reach the next one.
    nuboDevSetConsoleWrite(nullptr);
    nuboDevDisconnect();
    nuboDevSetConsoleWrite(&ConsoleLog::write);
    ASSERT_TRUE(ended) << "a request never ended";
    const std::map<std::uint32_t, int> results = host.get();
    for (const auto &[result, count] : results) {
        std::printf("result 0x%08X: %d\n", static_cast<unsigned>(result), count);
        // A device's own answer (a request cut by a close may reach it garbled), or the link gone.
        EXPECT_TRUE(result < 0x100 || result == NUBO_DEV_ERR_LINK_LOST ||
                    result == NUBO_DEV_ERR_NOT_CONNECTED)
            << std::hex << result;
    }
    std::printf("%d callbacks, %d closes inside them\n", callbackCalls.load(),
                callbackCloses.load());
    EXPECT_GT(callbackCloses, 0);
}

INSTANTIATE_TEST_SUITE_P(E2E, CallbackCloses, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &param) {
                             return param.param ? "Reconnects" : "Disconnects";
                         });

// One silence, one drop: a request answered only with another type's response waits until the
// watchdog takes the link down (about 5 s), and the link can be opened again afterwards.
TEST_F(DeviceTest, SilenceDropsTheLinkAndEndsTheWaitingRequest) {
    connect();
    device_->setResponseType(MSG_UNINSTALL);
    device_->setSilentAfterRequests(1);
    const auto started = Clock::now();
    EXPECT_EQ(nuboDevKill(0), NUBO_DEV_ERR_LINK_LOST);
    EXPECT_GE(Clock::now() - started, 5000ms);
    EXPECT_EQ(nuboDevKill(0), NUBO_DEV_ERR_NOT_CONNECTED);
    EXPECT_EQ(nuboDevDisconnect(), NUBO_DEV_ERR_NOT_CONNECTED);
    EXPECT_TRUE(device_->waitForUnlink(2000ms));

    device_->setSilent(false);
    device_->setResponseType(std::nullopt);
    ASSERT_EQ(nuboDevConnect(&id_), 1U);
    EXPECT_EQ(nuboDevKill(0), DEVSIM_ERR_NOT_RUNNING);
}

// Kills until a request finds no link, at most three times: bytes still queued may hold a stray
// response of the kill's type that ends one kill early, but a silent device must then take the
// link down rather than leave a request waiting. Returns the last result.
std::uint32_t killUntilTheLinkIsGone() {
    std::uint32_t result = 0;
    for (int attempt = 0; attempt < 3 && result != NUBO_DEV_ERR_NOT_CONNECTED; ++attempt) {
        result = nuboDevKill(0);
    }
    return result;
}

// Bad input from the device: random bytes, zero and huge console lengths. The host must stay up
// (the sanitizer presets run this too), and once the device falls silent a waiting request ends.
TEST_F(DeviceTest, GarbageFromTheDeviceNeverHangsARequestOnceItFallsSilent) {
    connect();
    // The receiver takes one header per 10 ms poll, so a few thousand bytes keep it busy for
    // seconds.
    device_->sendGarbage(1000);
    device_->sendRaw(
        concat({header(0, MSG_CONSOLE_OUTPUT), header(0x7FFFFFFF, MSG_CONSOLE_OUTPUT)}));
    device_->sendHugeConsole(0xFFFFFFFF);
    device_->sendGarbage(1000);
    ASSERT_TRUE(device_->waitForQueueSent(5000ms));
    device_->setSilentAfterRequests(0);
    EXPECT_EQ(killUntilTheLinkIsGone(), NUBO_DEV_ERR_NOT_CONNECTED);
}

// A console message far larger than the pty's queue arrives whole; one that announces more than
// the host will hold, followed by a trickle, must not keep a request waiting once the device stops.
TEST_F(DeviceTest, ConsoleLengthsBeyondTheQueue) {
    connect();
    const std::string large(200000, 'L');
    device_->sendConsole(large);
    ASSERT_TRUE(ConsoleLog::waitFor(1, 10000ms));
    EXPECT_EQ(ConsoleLog::messages()[0], large);

    device_->sendHugeConsole(0x7FFFFFFF);
    ASSERT_TRUE(device_->waitForQueueSent(5000ms));
    device_->setSilentAfterRequests(0);
    EXPECT_EQ(killUntilTheLinkIsGone(), NUBO_DEV_ERR_NOT_CONNECTED);
}

// A device that stops in the middle of a header leaves bytes in the queue that can never be read
// as a header; they are no sign of life.
TEST_F(DeviceTest, PartHeaderThenSilenceEndsTheWaitingRequest) {
    connect();
    device_->sendRaw({1, 2, 3});
    device_->setSilentAfterRequests(0);
    EXPECT_EQ(nuboDevKill(0), NUBO_DEV_ERR_LINK_LOST);
}

TEST_F(DeviceTest, UnplugDuringAnUploadEndsTheInstall) {
    connect();
    std::mt19937 random(7);
    std::string noise(400000, '\0');
    std::generate(noise.begin(), noise.end(), [&] { return static_cast<char>(random()); });
    const auto package = makePackage("big", {{"Application/noise.bin", noise}});
    device_->setUnplugAfterBytes(70000);
    EXPECT_EQ(nuboDevInstall(0, package.c_str(), "big"), NUBO_DEV_ERR_LINK_LOST);
    EXPECT_TRUE(device_->unplugged());
    EXPECT_EQ(device_->hostBytes().size(), 70000U);
    EXPECT_EQ(nuboDevKill(0), NUBO_DEV_ERR_NOT_CONNECTED);
    // The pty is gone with the device, and a pty made since (here, or by any other process) does
    // not take its place: the kernel hands out the lowest free number.
    const DeviceEnd other = makePty();
    EXPECT_EQ(nuboDevConnect(&id_), NUBO_DEV_ERR_NO_DEVICE) << "the new pty is " << other.path;
    close(other.fd);
}

} // namespace
} // namespace tarn::e2e
