// Device trees at roots of every length against the longest device path the posix layer builds:
// a root that fits lists its device and connects to it; one that does not is refused up front,
// whether set outright or named by TARN_DEVICE_ROOT, instead of listing a device that never
// connects.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "bridge/device_bridge.h"
#include "discovery/device_slot.h"
#include "platform/posix/roots.h"
#include "pty.h"
#include "sysfs_tree.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
namespace posix = platform::posix;

static_assert(posix::LONGEST_PORT_NAME + 1 == PORT_NAME_SIZE,
              "the roots' limit counts on the longest port name the device table keeps");

// The longest port name the listing keeps (its value, terminator included, under 8 bytes), and
// the longest a slot holds: the device path of that one must still fit at the limit.
constexpr char PORT_NAME[] = "ACM123";
constexpr char LONGEST_PORT_NAME[] = "ACM1234";
static_assert(sizeof LONGEST_PORT_NAME - 1 == posix::LONGEST_PORT_NAME);

// `base` and as many folder names below it as make a path of exactly `length` bytes.
std::string pathOfLength(const std::string &base, std::size_t length) {
    std::string path = base;
    while (path.size() < length) {
        const std::size_t left = length - path.size() - 1;
        path += "/" + std::string(left <= 200 ? left : 100, 'r');
    }
    return path;
}

struct RootCase {
    const char *what;
    std::size_t length; // of the tree root; 0: the temporary folder itself
    bool fits;
};

class DeviceRoots : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tarn-roots-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base = pattern;
        device = devsim::makePty();
    }

    void TearDown() override {
        ::unsetenv("TARN_DEVICE_ROOT");
        posix::setRoots("/sys", "/dev");
        ::close(device.fd);
        fs::remove_all(base);
    }

    // A tree at a root of the case's length, describing the simulated device.
    fs::path writeTree(const RootCase &root) const {
        const fs::path tree = root.length == 0 ? base : pathOfLength(base, root.length);
        fs::create_directories(tree);
        devsim::writeSysfsTree(tree, {"ROOT0001", "Qivra USB Debug", PORT_NAME}, device.path);
        return tree;
    }

    // Lists the tree's device and connects to it; the longest port name has a whole path too.
    void expectListedAndConnectable(const fs::path &tree) {
        EXPECT_EQ(devicePath(LONGEST_PORT_NAME), (tree / "dev/tty").string() + LONGEST_PORT_NAME);
        DeviceBridge bridge;
        DeviceInfo records[SLOT_COUNT]{};
        ASSERT_EQ(bridge.listDevices(records), 1);
        EXPECT_STREQ(records[0].name, "ROOT0001");
        EXPECT_EQ(bridge.connect(&records[0].deviceId), 1u);
        EXPECT_EQ(bridge.disconnect(), NUBO_DEV_OK);
    }

    static std::int32_t listed() {
        DeviceBridge bridge;
        DeviceInfo records[SLOT_COUNT]{};
        return bridge.listDevices(records);
    }

    static std::string devicePath(const char *portName) {
        char path[platform::DEVICE_PATH_SIZE];
        platform::formatDevicePath(path, portName);
        return path;
    }

    std::string base;
    devsim::DeviceEnd device;
};

constexpr RootCase ROOT_CASES[] = {
    {"a short root", 0, true},
    {"a root at the limit", posix::LONGEST_TREE_ROOT, true},
    {"one byte over", posix::LONGEST_TREE_ROOT + 1, false},
    {"far over, though its sysfs root fits", 1000, false},
    {"over for the sysfs root too", posix::LONGEST_SYSFS_ROOT + 1, false},
};

TEST_F(DeviceRoots, ARootSetOutrightConnectsOrIsRefusedLeavingBothRootsAsTheyWere) {
    for (const RootCase &root : ROOT_CASES) {
        SCOPED_TRACE(root.what);
        const fs::path tree = writeTree(root);
        ASSERT_TRUE(posix::setRoots((base + "/none/sys").c_str(), (base + "/none/dev").c_str()));
        ASSERT_EQ(posix::setRoots((tree / "sys").c_str(), (tree / "dev").c_str()), root.fits);
        if (root.fits) {
            expectListedAndConnectable(tree);
        } else {
            EXPECT_EQ(listed(), 0);
            EXPECT_EQ(devicePath(PORT_NAME), base + "/none/dev/tty" + PORT_NAME);
        }
        devsim::removeSysfsTree(tree, {"ROOT0001", "Qivra USB Debug", PORT_NAME});
    }
}

// Each root against its own limit, the other one fitting.
TEST_F(DeviceRoots, EachRootIsHeldToItsOwnLimit) {
    struct Lengths {
        std::size_t sys;
        std::size_t dev;
        bool fits;
    };
    constexpr Lengths CASES[] = {
        {posix::LONGEST_SYSFS_ROOT, posix::LONGEST_DEVICE_ROOT, true},
        {posix::LONGEST_SYSFS_ROOT + 1, 4, false},
        {4, posix::LONGEST_DEVICE_ROOT + 1, false},
    };
    for (const Lengths &lengths : CASES) {
        SCOPED_TRACE(std::to_string(lengths.sys) + " and " + std::to_string(lengths.dev));
        ASSERT_TRUE(posix::setRoots("/sys", "/dev"));
        const std::string dev = "/" + std::string(lengths.dev - 1, 'd');
        EXPECT_EQ(posix::setRoots(("/" + std::string(lengths.sys - 1, 's')).c_str(), dev.c_str()),
                  lengths.fits);
        EXPECT_EQ(devicePath(LONGEST_PORT_NAME),
                  (lengths.fits ? dev : std::string("/dev")) + "/tty" + LONGEST_PORT_NAME);
    }
}

TEST_F(DeviceRoots, ARootFromTheEnvironmentConnectsOrListsNothing) {
    ASSERT_TRUE(posix::setRoots("", ""));
    for (const RootCase &root : ROOT_CASES) {
        SCOPED_TRACE(root.what);
        const fs::path tree = writeTree(root);
        ASSERT_EQ(::setenv("TARN_DEVICE_ROOT", tree.c_str(), 1), 0);
        posix::Roots roots{};
        ASSERT_EQ(posix::currentRoots(roots), root.fits);
        if (root.fits) {
            expectListedAndConnectable(tree);
        } else {
            EXPECT_EQ(listed(), 0);
            EXPECT_EQ(devicePath(PORT_NAME), "");
        }
        devsim::removeSysfsTree(tree, {"ROOT0001", "Qivra USB Debug", PORT_NAME});
    }
}

} // namespace
} // namespace tarn
