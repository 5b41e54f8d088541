#include "platform/posix/tarn_device_posix.h"

#include <climits>
#include <cstdlib>

#include "platform/posix/port_holders.h"
#include "platform/posix/roots.h"

namespace tarn::ext {

namespace {

bool collectHolder(pid_t pid, void *found) {
    static_cast<std::vector<std::uint32_t> *>(found)->push_back(static_cast<std::uint32_t>(pid));
    return true;
}

} // namespace

const std::size_t LONGEST_TREE_ROOT = platform::posix::LONGEST_TREE_ROOT;

bool setRoots(const char *sys, const char *dev) {
    return platform::posix::setRoots(sys, dev);
}

bool treeRootFits() {
    platform::posix::Roots roots{};
    return platform::posix::currentRoots(roots);
}

std::vector<std::uint32_t> portHolders(const std::string &path) {
    std::vector<std::uint32_t> found;
    char port[PATH_MAX];
    if (::realpath(path.c_str(), port) != nullptr) {
        platform::posix::forEachPortHolder(port, &collectHolder, &found);
    }
    return found;
}

} // namespace tarn::ext
