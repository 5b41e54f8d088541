#include "sysfs_tree.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace tarn::devsim {

namespace {

namespace fs = std::filesystem;

void writeAttribute(const fs::path &file, const std::string &value) {
    std::ofstream out(file);
    out << value << '\n';
    if (!out) {
        throw std::system_error(std::make_error_code(std::errc::io_error), file.string());
    }
}

fs::path usbDevice(const std::string &root, const SysfsDevice &device) {
    return fs::path(root) / "sys/bus/usb/devices" / ("1-" + std::to_string(device.number));
}

fs::path ownerFile(const std::string &root, const SysfsDevice &device) {
    return fs::path(root) / ("devsim-" + std::to_string(device.number) + ".pid");
}

// The process an owner file names, or 0 when it names none that is alive.
pid_t liveOwner(const fs::path &file) {
    std::ifstream in(file);
    long pid = 0;
    if (!(in >> pid) || pid <= 0) {
        return 0;
    }
    bool alive = ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    return alive ? static_cast<pid_t>(pid) : 0;
}

void claim(const std::string &root, const SysfsDevice &device) {
    const fs::path file = ownerFile(root, device);
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            std::string pid = std::to_string(::getpid()) + "\n";
            bool written = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
            ::close(fd);
            if (!written) {
                throw std::system_error(std::make_error_code(std::errc::io_error), file.string());
            }
            return;
        }
        if (errno != EEXIST) {
            throw std::system_error(errno, std::generic_category(), file.string());
        }
        if (pid_t owner = liveOwner(file); owner != 0) {
            throw std::runtime_error(root + " already holds device " +
                                     std::to_string(device.number) + " of tarn-devsim pid " +
                                     std::to_string(owner) +
                                     "; stop that one or choose another --device-number");
        }
        fs::remove(file); // left by a simulator that died
    }
    throw std::runtime_error("cannot claim " + file.string());
}

} // namespace

void writeSysfsTree(const std::string &root, const SysfsDevice &device, const std::string &target) {
    fs::create_directories(root);
    claim(root, device);
    const fs::path usb = usbDevice(root, device);
    const std::string usbName = usb.filename().string();
    const fs::path interface = usb / (usbName + ":1.0");
    fs::remove_all(usb);
    fs::create_directories(interface / "tty" / ("tty" + device.portName));
    writeAttribute(usb / "idVendor", "1234");
    writeAttribute(usb / "idProduct", "5678");
    writeAttribute(usb / "product", device.description);
    writeAttribute(usb / "serial", device.serial);
    writeAttribute(interface / "bInterfaceNumber", "00");
    const fs::path dev = fs::path(root) / "dev";
    fs::create_directories(dev);
    const fs::path link = dev / ("tty" + device.portName);
    fs::remove(link);
    fs::create_symlink(target, link);
}

void removeSysfsTree(const std::string &root, const SysfsDevice &device) {
    std::error_code ignored;
    fs::remove_all(usbDevice(root, device), ignored);
    fs::remove(fs::path(root) / "dev" / ("tty" + device.portName), ignored);
    fs::remove(ownerFile(root, device), ignored);
}

} // namespace tarn::devsim
