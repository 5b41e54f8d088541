// End-to-end fixture: the library's real code with its posix layer, on a real pty, against the
// simulated device (support/simulated_device.h).
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine.h"
#include "support/frames.h"
#include "support/simulated_device.h"
#include "tarn_device.h"

namespace tarn::e2e {

using devsim::Milliseconds;

// Every console message the library delivered, as the C string it handed over.
class ConsoleLog {
public:
    static void TARN_DEVICE_CALLBACK write(const char *text);
    static std::vector<std::string> messages();
    // Waits until `count` messages have arrived; false after `timeout`.
    static bool waitFor(std::size_t count, Milliseconds timeout);
};

using test::concat;
using test::header;
using test::u32;
std::vector<std::uint8_t> readFile(const std::filesystem::path &path);

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Lists the simulated device and opens the link to it.
    void connect();
    // Writes `files` (relative names, contents) under a folder and zips it with the zip tool; the
    // names are stored as they are given, so a test can place entries outside "Application/".
    std::filesystem::path
    makePackage(const std::string &name,
                const std::vector<std::pair<std::string, std::string>> &files);

    std::unique_ptr<test::SimulatedDevice> sim_;
    std::filesystem::path root_;
    devsim::Engine *device_ = nullptr;
    DeviceId id_{};
};

} // namespace tarn::e2e
