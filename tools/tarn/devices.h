// How a command finds its device: the listing with the port the library would open for each
// device, the device that -s names, and the wait for one to be listed and free.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "format.h"
#include "options.h"
#include "tarn_device.h"

namespace tarn::cli {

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

// `longForm` adds the 32-digit ID and the transport columns to the table (the JSON always
// carries both).
int listCommand(const GlobalOptions &global, bool watch, bool longForm);
int waitCommand(const GlobalOptions &global, double timeoutSeconds);

} // namespace tarn::cli
