// How a listed device is attached: local USB, or USB/IP through a vhci_hcd controller, with the
// remote that usbip recorded.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "device_tree_posix.h"
#include "host.h"

namespace tarn::cli {

namespace {

namespace fs = std::filesystem;

// The sysfs entry of the device at `position`, counted as the listing counts: the entries of
// bus/usb/devices that have an idVendor, sorted by name. Empty when there is none.
fs::path deviceEntry(std::uint8_t position) {
    fs::path devices = deviceTreeRoot() + "/sys/bus/usb/devices";
    std::vector<std::string> names;
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(devices, error)) {
        if (fs::exists(entry.path() / "idVendor", error)) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    for (std::size_t i = 0; i < names.size(); ++i) {
        if ((i & 0xFF) == position) {
            return devices / names[i];
        }
    }
    return {};
}

// The vhci port whose device is `busId` ("4-1"), from the controller's status files (a line per
// port: hub, port, status, speed, remote device, socket, local bus id); -1 when none lists it.
int vhciPort(const fs::path &controller, const std::string &busId) {
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(controller, error)) {
        if (!entry.path().filename().string().starts_with("status")) {
            continue;
        }
        std::ifstream status(entry.path());
        std::string line;
        while (std::getline(status, line)) {
            std::istringstream fields(line);
            std::string field;
            std::vector<std::string> columns;
            while (fields >> field) {
                columns.push_back(field);
            }
            constexpr std::size_t MAX_PORT_DIGITS = 6; // the kernel writes four
            if (columns.size() == 7 && columns[6] == busId &&
                columns[1].size() <= MAX_PORT_DIGITS &&
                columns[1].find_first_not_of("0123456789") == std::string::npos) {
                return std::stoi(columns[1]);
            }
        }
    }
    return -1;
}

// What `usbip attach` recorded for the port: "HOST PORT BUSID" in /var/run/vhci_hcd/portN.
std::string attachRecord(int port) {
    std::ifstream record(deviceTreeRoot() + "/var/run/vhci_hcd/port" + std::to_string(port));
    std::string host;
    std::string tcpPort;
    std::string busId;
    if (!(record >> host >> tcpPort >> busId)) {
        return {};
    }
    return "usbip://" + host + ":" + tcpPort + "/" + busId;
}

} // namespace

Transport deviceTransport(std::uint8_t position) {
    fs::path entry = deviceEntry(position);
    std::error_code error;
    fs::path device = entry.empty() ? fs::path() : fs::canonical(entry, error);
    if (device.empty() || error) {
        return {};
    }
    // /sys/devices/platform/vhci_hcd.0/usb4/4-1[/...]: the device on the controller's root
    // port is the one USB/IP carries.
    fs::path controller;
    for (auto part = device.begin(); part != device.end(); ++part) {
        controller /= *part;
        if (!part->string().starts_with("vhci_hcd.")) {
            continue;
        }
        if (++part == device.end() || ++part == device.end()) {
            break;
        }
        int port = vhciPort(controller, part->string());
        std::string remote = port < 0 ? std::string() : attachRecord(port);
        if (remote.empty() && port >= 0) {
            remote = "vhci port " + std::to_string(port);
        }
        return {"usbip", remote};
    }
    return {"usb", {}};
}

} // namespace tarn::cli
