// The Linux listing end to end: the shipped logic over the sysfs layer, reading a small tree laid
// out like /sys/bus/usb/devices (symlinks to device folders with interface subfolders).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bridge/device_bridge.h"
#include "platform/posix/roots.h"
#include "platform/serial.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;

class SysfsTree : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tarn-sysfs-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        fs::create_directories(root / "bus/usb/devices");
        ASSERT_TRUE(platform::posix::setRoots(root.c_str(), ""));
    }

    void TearDown() override {
        platform::posix::setRoots("/sys", "");
        fs::remove_all(root);
    }

    void write(const fs::path &file, const std::string &text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text << '\n';
    }

    // A device folder under devices/ and its link in bus/usb/devices; returns the folder.
    fs::path addDevice(const std::string &name, const std::string &vendor,
                       const std::string &product, const std::string &description) {
        fs::path dir = root / "devices/pci0000:00/usb1" / name;
        write(dir / "idVendor", vendor);
        write(dir / "idProduct", product);
        write(dir / "product", description);
        fs::create_directory_symlink(dir, root / "bus/usb/devices" / name);
        return dir;
    }

    // An interface folder, linked beside the devices as the kernel does.
    fs::path addInterface(const fs::path &device, const std::string &name) {
        fs::path dir = device / name;
        write(dir / "bInterfaceNumber", "00");
        fs::create_directory_symlink(dir, root / "bus/usb/devices" / name);
        return dir;
    }

    fs::path root;
    DeviceBridge bridge;
    DeviceInfo records[SLOT_COUNT]{};
};

TEST_F(SysfsTree, ListsDevicesInSortedOrderWithTheirTtyAndSerial) {
    const fs::path acm = addDevice("1-1", "1a2b", "00cd", "Qivra USB Debug");
    write(acm / "serial", "QV000123");
    addInterface(acm, "1-1:1.0");
    fs::create_directories(acm / "1-1:1.1/tty/ttyACM0");
    write(acm / "1-1:1.1/bInterfaceNumber", "01");

    const fs::path serial = addDevice("1-2", "abcd", "ef01", "Dorvik(R)Velto");
    fs::create_directories(addInterface(serial, "1-2:1.0") / "ttyUSB3/tty/ttyUSB3");

    const fs::path noTty = addDevice("2-1", "abcd", "ef01", "Qivra USB Debug");
    write(noTty / "serial", "NOTTY");
    addInterface(noTty, "2-1:1.0");

    addDevice("usb1", "1d6b", "0002", "xHCI Host Controller");

    ASSERT_EQ(bridge.listDevices(records), 3);

    EXPECT_EQ(records[0].deviceId.bytes[15], 0);
    EXPECT_EQ(records[0].kind, DEVICE_KIND_USB_DEBUG);
    EXPECT_STREQ(records[0].name, "QV000123");
    EXPECT_STREQ(bridge.slots[0].portName, "ACM0");

    EXPECT_EQ(records[1].deviceId.bytes[15], 1);
    EXPECT_EQ(records[1].kind, DEVICE_KIND_VELTO);
    EXPECT_STREQ(records[1].name, ""); // no serial attribute
    EXPECT_STREQ(bridge.slots[1].portName, "USB3");

    EXPECT_EQ(records[2].deviceId.bytes[15], 2);
    EXPECT_STREQ(records[2].name, "NOTTY");
    EXPECT_STREQ(bridge.slots[2].portName, ""); // no serial interface: nothing to open
}

TEST_F(SysfsTree, AMissingUsbFolderListsNothing) {
    fs::remove_all(root / "bus");
    EXPECT_EQ(bridge.listDevices(records), 0);
    EXPECT_EQ(bridge.slots[0].status, DEVICE_STATUS_EMPTY);
}

// TARN_DEVICE_ROOT=DIR points an unmodified library at DIR/sys and DIR/dev (what tarn-devsim
// --sysfs-tree DIR writes); a root set outright still wins, and a root too long for a path lists
// nothing rather than a cut-off path.
TEST_F(SysfsTree, TheEnvironmentRootPointsTheListingAndThePortsElsewhere) {
    const fs::path device = addDevice("1-1", "1a2b", "00cd", "Qivra USB Debug");
    write(device / "serial", "ENV001");
    fs::create_directories(addInterface(device, "1-1:1.0") / "tty/ttySIM0");
    const fs::path top = root / "top";
    fs::create_directories(top);
    fs::create_directory_symlink(root, top / "sys");
    ASSERT_EQ(setenv("TARN_DEVICE_ROOT", top.c_str(), 1), 0);
    ASSERT_TRUE(platform::posix::setRoots("", ""));

    EXPECT_EQ(bridge.listDevices(records), 1);
    EXPECT_STREQ(records[0].name, "ENV001");
    char path[platform::DEVICE_PATH_SIZE];
    platform::formatDevicePath(path, "SIM0");
    EXPECT_EQ(std::string(path), (top / "dev/ttySIM0").string());

    // A sysfs root without a usb folder, and the device root set outright.
    ASSERT_TRUE(platform::posix::setRoots((root / "bus").c_str(), "/dev"));
    platform::formatDevicePath(path, "SIM0");
    EXPECT_STREQ(path, "/dev/ttySIM0");
    EXPECT_EQ(bridge.listDevices(records), 0);

    ASSERT_TRUE(platform::posix::setRoots("", ""));
    ASSERT_EQ(setenv("TARN_DEVICE_ROOT", std::string(1100, 'x').c_str(), 1), 0);
    EXPECT_EQ(bridge.listDevices(records), 0);
    platform::formatDevicePath(path, "SIM0");
    EXPECT_STREQ(path, "");
    unsetenv("TARN_DEVICE_ROOT");
    platform::posix::setRoots("/sys", "/dev");
}

} // namespace
} // namespace tarn
