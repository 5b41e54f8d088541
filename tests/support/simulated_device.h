// A simulated device on a new pty, described in a sysfs and /dev tree under a temporary folder of
// its own, with the library's posix layer pointed at that tree: the library lists and opens it as
// it would real hardware. The device stops, and the folder is removed, when the object goes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "engine.h"
#include "sysfs_tree.h"

namespace tarn::test {

class SimulatedDevice {
public:
    // Throws when the tree cannot be written or the posix layer does not take it.
    SimulatedDevice(const devsim::SysfsDevice &description, devsim::EngineOptions options);
    ~SimulatedDevice();
    SimulatedDevice(const SimulatedDevice &) = delete;
    SimulatedDevice &operator=(const SimulatedDevice &) = delete;

    // The device's engine: its faults on demand and what it saw.
    devsim::Engine &engine() const { return *engine_; }
    // The temporary folder; a test may keep its own files there too.
    const std::filesystem::path &root() const { return root_; }
    // The pty the library opens.
    const std::string &ptyPath() const { return engine_->path(); }

private:
    std::filesystem::path root_;
    std::unique_ptr<devsim::Engine> engine_;
};

} // namespace tarn::test
