/*
 * Supports the end-to-end tests with a console log shared by the whole process and a fixture that
 * runs the library against a simulated device. SetUp starts the simulator and registers the log's
 * callback, but opens no link; a test calls connect() for that before making requests. Messages
 * the library delivers are appended under one mutex, and each arrival wakes the waiting tests.
 */
#include "e2e_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace tarn::e2e {

namespace {
std::mutex consoleMutex;
std::condition_variable consoleChanged;
std::vector<std::string> consoleMessages;
} // namespace

void TARN_DEVICE_CALLBACK ConsoleLog::write(const char *text) {
    const std::lock_guard lock(consoleMutex);
    // Copies the text up to its first zero byte, so a message "cut\0tail" is stored as "cut".
    consoleMessages.emplace_back(text);
    consoleChanged.notify_all();
}

std::vector<std::string> ConsoleLog::messages() {
    const std::lock_guard lock(consoleMutex);
    return consoleMessages;
}

bool ConsoleLog::waitFor(std::size_t count, Milliseconds timeout) {
    std::unique_lock lock(consoleMutex);
    // The predicate is checked before sleeping too, so messages that came before the call count
    // towards `count`.
    return consoleChanged.wait_for(lock, timeout, [&] { return consoleMessages.size() >= count; });
}

std::vector<std::uint8_t> readFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    // A file that can't be opened yields an empty vector, not an error.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace {
// Where the device records what the host sends.
std::string hostRecord() {
    // The process id keeps test processes running side by side from sharing a record; within one
    // process the name stays the same, so TearDown can rebuild it.
    return ::testing::TempDir() + "tarn_e2e_host_" + std::to_string(::getpid()) + ".bin";
}
} // namespace

void DeviceTest::SetUp() {
    devsim::EngineOptions options;
    options.keepaliveInterval = Milliseconds{200};
    options.lineInterval = Milliseconds{1};
    // Some tests compare every byte the host sent, which the device keeps only in a file.
    options.recordHostPath = hostRecord();
    sim_ = std::make_unique<test::SimulatedDevice>(devsim::SysfsDevice{}, options);
    root_ = sim_->root();
    device_ = &sim_->engine();
    nuboDevSetConsoleWrite(&ConsoleLog::write);
}

void DeviceTest::TearDown() {
    // The link is closed while the simulator still exists; device_ points into sim_, so it is
    // cleared before sim_ is destroyed.
    nuboDevDisconnect();
    device_ = nullptr;
    sim_.reset();
    std::remove(hostRecord().c_str());
}

void DeviceTest::connect() {
    DeviceInfo devices[NUBO_DEV_MAX_DEVICES]{};
    // A failed ASSERT leaves only this function; the calling test carries on.
    ASSERT_EQ(nuboDevListDevices(devices), 1);
    EXPECT_STREQ(devices[0].name, "SIM0001");
    EXPECT_EQ(devices[0].kind, DEVICE_KIND_USB_DEBUG);
    id_ = devices[0].deviceId;
    ASSERT_EQ(nuboDevConnect(&id_), 1U);
    ASSERT_TRUE(device_->waitForLink(Milliseconds{2000}));
}

std::filesystem::path
DeviceTest::makePackage(const std::string &name,
                        const std::vector<std::pair<std::string, std::string>> &files) {
    const std::filesystem::path source = root_ / ("src-" + name);
    for (const auto &[file, contents] : files) {
        std::filesystem::create_directories((source / file).parent_path());
        // The temporary stream closes at the end of the statement, so the contents are written out
        // before zip runs.
        std::ofstream(source / file, std::ios::binary) << contents;
    }
    std::filesystem::path package = root_ / (name + ".zip");
    // Changing into the source folder first makes entry names relative to it, such as
    // "Application/main.lua".
    const std::string command =
        "cd '" + source.string() + "' && zip -q -r '" + package.string() + "' .";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return package;
}

} // namespace tarn::e2e
