#include "platform/posix/roots.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarn::platform::posix {

namespace {

// Plain arrays, not std::strings: the library has no global objects with constructors. Empty
// until set.
char sysfsRoot[sizeof Roots::sys] = "";
char deviceRoot[sizeof Roots::dev] = "";

// <root><folder> into `path`; false when it does not fit.
template <std::size_t N> bool compose(char (&path)[N], const char *root, const char *folder) {
    const int written = std::snprintf(path, N, "%s%s", root, folder);
    return written >= 0 && static_cast<std::size_t>(written) < N;
}

// One root in use: the one set, else <tree><folder>, else the system's <folder>.
template <std::size_t N>
bool chooseRoot(char (&path)[N], const char (&set)[N], const char *tree, const char *folder) {
    return set[0] != '\0' ? compose(path, set, "") : compose(path, tree, folder);
}

} // namespace

bool setRoots(const char *sys, const char *dev) {
    const std::size_t sysLength = std::strlen(sys);
    const std::size_t devLength = std::strlen(dev);
    if (sysLength > LONGEST_SYSFS_ROOT || devLength > LONGEST_DEVICE_ROOT) {
        return false;
    }
    std::memcpy(sysfsRoot, sys, sysLength + 1);
    std::memcpy(deviceRoot, dev, devLength + 1);
    return true;
}

bool currentRoots(Roots &roots) {
    const char *tree = std::getenv("TARN_DEVICE_ROOT");
    if (tree == nullptr) {
        tree = "";
    }
    return chooseRoot(roots.sys, sysfsRoot, tree, "/sys") &&
           chooseRoot(roots.dev, deviceRoot, tree, "/dev");
}

} // namespace tarn::platform::posix
