// The library as a host loads it (the nine exports, the posix layer, its own receiver thread) on a
// real pty, against the simulated device with a fault switched on. The device is found through a
// sysfs tree written for it and opened through a /dev tree whose tty node links to the pty.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine.h"
#include "platform/posix/sysfs_root.h"
#include "platform/serial.h"
#include "sysfs_tree.h"
#include "tarn_device.h"

namespace tarn::faults {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Long enough for any fault here to resolve (the watchdog needs a little over 5 s), short enough
// that a hang fails the test instead of the ctest time-out.
inline constexpr seconds HANG_LIMIT{20};

class DeviceFault : public ::testing::Test {
protected:
    // Starts the device with `options` and lists it; the link is not opened yet.
    void startDevice(devsim::EngineOptions options) {
        root = fs::temp_directory_path() / ("tarn_faults_" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        devsim::DeviceEnd end = devsim::makePty();
        ptyPath = end.path;
        devsim::writeSysfsTree(root.string(),
                               devsim::SysfsDevice{"FAULT1", "Qivra USB Debug", "FLT0"}, end.path);
        ASSERT_TRUE(platform::posix::setSysfsRoot((root / "sys").c_str()));
        platform::setDeviceRoot((root / "dev").c_str());
        device = std::make_unique<devsim::Engine>(end, std::move(options));
        device->start();
        DeviceInfo devices[NUBO_DEV_MAX_DEVICES];
        ASSERT_EQ(nuboDevListDevices(devices), 1);
        id = devices[0].deviceId;
    }

    void connect() {
        ASSERT_EQ(nuboDevConnect(&id), 1u);
        ASSERT_TRUE(device->waitForLink(milliseconds(2000)));
    }

    void TearDown() override {
        nuboDevDisconnect();
        if (device) {
            device->stop();
        }
        fs::remove_all(root);
    }

    // A file of incompressible bytes, so it crosses the link at its full size.
    fs::path bigFile(std::size_t size) const {
        const fs::path path = root / "big.pkg";
        std::vector<char> bytes(size);
        std::mt19937 random(7);
        for (char &byte : bytes) {
            byte = static_cast<char>(random());
        }
        std::ofstream(path, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(size));
        return path;
    }

    // Runs a request on a thread of its own and gives its result, or fails the test if the
    // request is still waiting after HANG_LIMIT.
    template <typename Request> std::uint32_t withinLimit(Request request) {
        auto result = std::async(std::launch::async, request);
        if (result.wait_for(HANG_LIMIT) != std::future_status::ready) {
            ADD_FAILURE() << "the request still waits after " << HANG_LIMIT.count() << " s";
            std::_Exit(1); // the waiting thread cannot be joined
        }
        return result.get();
    }

    fs::path root;
    std::string ptyPath;
    std::unique_ptr<devsim::Engine> device;
    DeviceId id{};
};

} // namespace tarn::faults
