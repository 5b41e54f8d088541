// The library as a host loads it (the nine exports, the posix layer, its own receiver thread) on a
// real pty, against the simulated device (support/simulated_device.h) with a fault switched on.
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

#include "engine.h"
#include "support/simulated_device.h"
#include "support/time_limit.h"
#include "tarn_device.h"

namespace tarn::faults {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

using test::HANG_LIMIT;

class DeviceFault : public ::testing::Test {
protected:
    // Starts the device with `options` and lists it; the link is not opened yet.
    void startDevice(devsim::EngineOptions options) {
        sim = std::make_unique<test::SimulatedDevice>(
            devsim::SysfsDevice{"FAULT1", "Qivra USB Debug", "FLT0"}, std::move(options));
        root = sim->root();
        ptyPath = sim->ptyPath();
        device = &sim->engine();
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
        device = nullptr;
        sim.reset();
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
    template <typename Request> static std::uint32_t withinLimit(Request request) {
        std::future<std::uint32_t> result = test::startRequest(request);
        return test::resultWithin(result, HANG_LIMIT);
    }

    std::unique_ptr<test::SimulatedDevice> sim;
    fs::path root;
    std::string ptyPath;
    devsim::Engine *device = nullptr;
    DeviceId id{};
};

} // namespace tarn::faults
