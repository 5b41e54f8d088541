// The device tree tarn reads as the library does (sysfs, or the tree --root or TARN_DEVICE_ROOT
// names): its root, the count of qualifying devices in it, and where to look when none is listed.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "bridge/tarn_device_ext.h"
#include "device_tree_posix.h"
#include "devices.h"
#include "host.h"
#include "platform/posix/tarn_device_posix.h"

namespace tarn::cli {

namespace {

std::string treeRoot;

// Why a tree root of `length` bytes, named by `source`, is refused.
std::string treeRootTooLong(const std::string &source, std::size_t length) {
    return source + " names a path of " + std::to_string(length) + " bytes; at most " +
           std::to_string(ext::LONGEST_TREE_ROOT) + " fit the device paths built on it";
}

} // namespace

std::string useDeviceTree(const std::string &root) {
    if (!ext::setRoots((root + "/sys").c_str(), (root + "/dev").c_str())) {
        return treeRootTooLong("--root", root.size());
    }
    treeRoot = root;
    return {};
}

std::string useEnvironmentTree() {
    const char *root = std::getenv("TARN_DEVICE_ROOT");
    if (root == nullptr) {
        return {};
    }
    if (!ext::treeRootFits()) {
        return treeRootTooLong("TARN_DEVICE_ROOT", std::strlen(root));
    }
    treeRoot = root;
    return {};
}

const std::string &deviceTreeRoot() {
    return treeRoot;
}

std::optional<std::size_t> qualifyingDeviceCount(std::string &source) {
    std::filesystem::path devices = treeRoot + "/sys/bus/usb/devices";
    source = "the sysfs count of " + devices.string();
    std::error_code error;
    std::filesystem::directory_iterator entries(devices, error);
    if (error) {
        return std::nullopt;
    }
    std::size_t count = 0;
    for (const std::filesystem::directory_entry &entry : entries) {
        std::ifstream product(entry.path() / "product");
        std::string description;
        if (std::filesystem::exists(entry.path() / "idVendor", error) &&
            std::getline(product, description) && ext::acceptedDescription(description)) {
            ++count;
        }
    }
    return count;
}

std::vector<std::string> noDeviceHints() {
    return {"The library lists the USB devices in /sys/bus/usb/devices whose product is " +
                acceptedDescriptionsText() + ".",
            "grep -H . /sys/bus/usb/devices/*/product shows what is attached; lsusb shows it "
            "too.",
            "Check the cable (a charge-only cable carries no data) and that the device is "
            "powered."};
}

} // namespace tarn::cli
