// The devices: a listed device's record as the CLI shows it (table, JSON, kind), the listing
// with the port the library would open for each device, the device that -s names, and the wait
// for one to be listed and free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarn_device.h"

namespace tarn::cli {

// A listed device as the CLI shows it.
struct ListedDevice {
    int index;          // 1 to 8, the slot number nuboDevConnect returns
    std::string serial; // DeviceInfo.name
    std::int32_t kind;
    std::string id;   // the 16 identifier bytes as 32 hex digits
    std::string port; // the serial port the library opens ("" when it has none)
    // How the device is attached (tarn::cli::deviceTransport): "usb", "usbip", or "" when this
    // system cannot tell; for USB/IP, where it comes from ("usbip://HOST:PORT/BUSID", or the
    // local vhci port when usbip's record of the attach cannot be read).
    std::string transport;
    std::string remote;
};

ListedDevice listedDevice(int index, const DeviceInfo &info, const char *portPath);

// The description the library lists a device of this kind by ("Qivra USB Debug"), or
// "unknown kind N".
std::string kindDescription(std::int32_t kind);

// The descriptions the listing takes, as a sentence names them: "\"Qivra USB Debug\" or
// \"Dorvik(R)Velto\"".
std::string acceptedDescriptionsText();

// The `tarn list` table, with a header line; columns padded to the longest cell. The 32-digit ID
// and how each device is attached only in the long form (`tarn list -l`), so the usual table fits
// 80 columns.
std::string deviceTable(const std::vector<ListedDevice> &devices, bool longForm = false);

// The transport as the long table shows it: "USB", the USB/IP remote, or "-".
std::string transportText(const ListedDevice &device);

// One listed device as a JSON object.
std::string deviceJson(const ListedDevice &device);

// How often waiting looks at the listing again.
inline constexpr double WAIT_POLL_SECONDS = 0.25;

struct Listing {
    DeviceInfo infos[NUBO_DEV_MAX_DEVICES]{};
    std::vector<ListedDevice> devices;
};

// The listing, with the port the library would open for each device (read from the library's
// device table, which the public records leave out).
void listDevices(Listing &listing);

std::string serialText(const ListedDevice &device);

// How many qualifying devices are attached beyond those the listing holds, and why they are
// unseen; "" when none are (or the system cannot say). Also recorded in the JSON document.
std::string unseenDevicesNote(const Listing &listing);

enum class Pick { Found, NoneListed, NoMatch, Several };

// The listed device `choice` names: a serial as listed, then a listing index, then a port.
// With no choice, the only device.
Pick pickDevice(const std::string &choice, const std::vector<ListedDevice> &devices,
                std::size_t &index);

// Says why `pick` found no device and returns EXIT_NO_DEVICE.
int noDevice(Pick pick, const std::string &choice, const std::vector<ListedDevice> &devices);

// Waits until the chosen device is listed and its port opens. EXIT_OK when it is; otherwise the
// exit status (no device in time, several devices, a stop request).
int waitForDevice(const std::string &choice, double timeoutSeconds, Listing &listing,
                  std::size_t &index);

struct Cli;

// `tarn list` (its -l adds the 32-digit ID and the transport columns to the table; the JSON always
// carries both) and `tarn wait`.
void defineList(Cli &cli);
void defineWait(Cli &cli);

} // namespace tarn::cli
