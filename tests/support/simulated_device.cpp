/*
 * Builds the device in dependency order: the pty first, since the tree writer is given its path,
 * then the tree, then the posix layer's roots, and the engine last.
 */
#include "support/simulated_device.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/posix/roots.h"

namespace tarn::test {

namespace {
std::filesystem::path makeTemporaryFolder() {
    // mkdtemp() replaces the six X's in place, so the path needs a writable buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "tarn-sim-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a folder for the simulated device");
    }
    return pattern;
}
} // namespace

SimulatedDevice::SimulatedDevice(const devsim::SysfsDevice &description,
                                 devsim::EngineOptions options)
    : root_(makeTemporaryFolder()) {
    devsim::DeviceEnd end = devsim::makePty();
    devsim::writeSysfsTree(root_.string(), description, end.path);
    if (!platform::posix::setRoots((root_ / "sys").c_str(), (root_ / "dev").c_str())) {
        throw std::runtime_error("the posix layer refused the tree " + root_.string());
    }
    engine_ = std::make_unique<devsim::Engine>(end, std::move(options));
    engine_->start();
}

SimulatedDevice::~SimulatedDevice() {
    engine_.reset();
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(root_, ignored);
}

} // namespace tarn::test
