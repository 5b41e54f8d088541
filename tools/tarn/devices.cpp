/*
 * Lists the attached devices, picks the one a user means and waits until it can be used, and
 * builds the list and wait commands on that. listDevices refills a Listing, pickDevice then
 * searches it and sets only the index, and waitForDevice repeats both and probes the port of the
 * device found. When no device can be chosen, noDevice tells the user and fills the report. An
 * index is valid only for the Listing it was picked from, since each new listing replaces the
 * devices.
 */
#include "devices.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

#include "bridge/tarn_device_ext.h"
#include "command_line.h"
#include "format.h"
#include "host.h"
#include "json.h"
#include "options.h"
#include "report.h"
#include "result_codes.h"
#include "text.h"
#include "ui.h"

namespace tarn::cli {

namespace {

// Whether `choice` names this device's port: in full, or without its folder (ttyACM0, COM9).
bool namesPort(const std::string &choice, const std::string &port) {
    // An empty port or choice matches nothing; without this a device with no port would match an
    // empty choice.
    if (port.empty() || choice.empty()) {
        return false;
    }
    if (port == choice) {
        return true;
    }
    // "/dev/ttyACM0" has its last separator at 4, so the text from 5 on, "ttyACM0", is compared.
    std::size_t cut = port.find_last_of("/\\");
    return cut != std::string::npos && port.substr(cut + 1) == choice;
}

// The listing as `tarn list` shows it, indented under the message.
void tellListed(const std::vector<ListedDevice> &devices) {
    std::string table = deviceTable(devices);
    // Relies on deviceTable ending each row with a newline: find succeeds for every row and start
    // ends up equal to the size.
    for (std::size_t start = 0; start < table.size();) {
        std::size_t end = table.find('\n', start);
        tell("  " + table.substr(start, end - start));
        start = end + 1;
    }
}

} // namespace

std::string kindDescription(std::int32_t kind) {
    std::string description = ext::kindDescription(kind);
    return description.empty() ? "unknown kind " + std::to_string(kind) : description;
}

std::string acceptedDescriptionsText() {
    return "\"" + kindDescription(DEVICE_KIND_USB_DEBUG) + "\" or \"" +
           kindDescription(DEVICE_KIND_VELTO) + "\"";
}

ListedDevice listedDevice(int index, const DeviceInfo &info, const char *portPath) {
    // Filled by position, so the order must follow the struct. Serial and ID are set below;
    // transport and remote stay empty until listDevices sets them.
    ListedDevice device{index, {}, info.kind, {}, portPath, {}, {}};
    // The name field is zero-filled after the text, but do not trust it to be terminated.
    const char *end = std::find(info.name, info.name + sizeof info.name, '\0');
    device.serial.assign(info.name, end);
    for (std::uint8_t byte : info.deviceId.bytes) {
        char digits[3];
        // Two digits and the terminator: a byte of 10 gives "0a", so every byte takes the same
        // width.
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned>(byte));
        device.id += digits;
    }
    return device;
}

std::string transportText(const ListedDevice &device) {
    if (device.transport == "usb") {
        return "USB";
    }
    if (device.transport == "usbip") {
        return device.remote.empty() ? "USB/IP" : "USB/IP " + printable(device.remote);
    }
    return "-";
}

std::string deviceTable(const std::vector<ListedDevice> &devices, bool longForm) {
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"#", "SERIAL", "KIND", "PORT"});
    if (longForm) {
        rows.back().insert(rows.back().end(), {"ID", "TRANSPORT"});
    }
    for (const ListedDevice &device : devices) {
        rows.push_back(
            {std::to_string(device.index), device.serial.empty() ? "-" : printable(device.serial),
             kindDescription(device.kind), device.port.empty() ? "-" : printable(device.port)});
        if (longForm) {
            rows.back().insert(rows.back().end(), {device.id, transportText(device)});
        }
    }
    // Widths are display columns, not bytes, and the header row counts too, so a column is at
    // least as wide as its title.
    std::vector<std::size_t> widths(rows.front().size());
    for (const auto &row : rows) {
        for (std::size_t column = 0; column < row.size(); ++column) {
            widths[column] = std::max(widths[column], displayWidth(row[column]));
        }
    }
    std::string out;
    for (const auto &row : rows) {
        std::string line;
        for (std::size_t column = 0; column < row.size(); ++column) {
            line += row[column];
            if (column + 1 < row.size()) {
                // Pads to the widest cell plus two: in a column 6 wide, a cell of 3 gets 5 spaces.
                // The last column gets none, so lines have no padding at the end.
                line += std::string(widths[column] - displayWidth(row[column]) + 2, ' ');
            }
        }
        out += line + "\n";
    }
    return out;
}

std::string deviceJson(const ListedDevice &device) {
    // Values go in as they are, without printable() or the table's "-": a missing serial is an
    // empty string here.
    return JsonObject()
        .add("index", std::int64_t{device.index})
        .add("serial", device.serial)
        .add("kind", std::int64_t{device.kind})
        .add("description", kindDescription(device.kind))
        .add("port", device.port)
        .add("id", device.id)
        .add("transport", device.transport)
        .add("remote", device.remote)
        .text();
}

std::string serialText(const ListedDevice &device) {
    return device.serial.empty() ? "(no serial)" : printable(device.serial);
}

void listDevices(Listing &listing) {
    std::int32_t count = nuboDevListDevices(listing.infos);
    listing.devices.clear();
    // The library counts from 0 and users from 1, so position i is shown as i + 1. The port path
    // is asked for by the same position, right after the listing it belongs to.
    for (std::int32_t i = 0; i < count; ++i) {
        const std::string path = ext::portPathOf(static_cast<std::size_t>(i));
        ListedDevice device = listedDevice(i + 1, listing.infos[i], path.c_str());
        Transport transport = deviceTransport(listing.infos[i].deviceId.bytes[15]);
        device.transport = transport.kind;
        device.remote = transport.remote;
        listing.devices.push_back(device);
    }
}

Pick pickDevice(const std::string &choice, const std::vector<ListedDevice> &devices,
                std::size_t &index) {
    if (devices.empty()) {
        return Pick::NoneListed;
    }
    // With no choice the only device is taken. The index is set to 0 even when there are several,
    // so callers must look at the result first.
    if (choice.empty()) {
        index = 0;
        return devices.size() == 1 ? Pick::Found : Pick::Several;
    }
    // An exact serial goes first: if the second device's serial is "1", the choice "1" takes it
    // rather than the first device.
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].serial == choice) {
            index = i;
            return Pick::Found;
        }
    }
    // At most two digits, which stoul always handles; the empty choice has already returned. A
    // number out of range, such as 12 with 3 devices, goes on to the ports.
    if (choice.find_first_not_of("0123456789") == std::string::npos && choice.size() < 3) {
        std::size_t number = std::stoul(choice);
        if (number >= 1 && number <= devices.size()) {
            index = number - 1;
            return Pick::Found;
        }
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (namesPort(choice, devices[i].port)) {
            index = i;
            return Pick::Found;
        }
    }
    return Pick::NoMatch;
}

// Expects any pick but Found, which would be reported as no match. All cases add the listing to
// the report and return the same status.
int noDevice(Pick pick, const std::string &choice, const std::vector<ListedDevice> &devices) {
    if (pick == Pick::NoneListed) {
        tell("tarn: no device is listed.");
        for (const std::string &hint : noDeviceHints()) {
            tell("  " + hint);
        }
        tell("  `tarn doctor` looks further; --wait waits for the device.");
        report().add("error", "no device is listed");
    } else if (pick == Pick::Several) {
        tell("tarn: " + std::to_string(devices.size()) +
             " devices are listed; name one with -s (serial, index or port) or TARN_SERIAL:");
        tellListed(devices);
        report().add("error", "several devices are listed");
    } else {
        tell("tarn: no listed device matches \"" + printable(choice) +
             "\" (a serial, an index or a port); listed:");
        tellListed(devices);
        report().add("error", "no listed device matches -s");
    }
    std::vector<std::string> listed;
    listed.reserve(devices.size());
    for (const ListedDevice &device : devices) {
        listed.push_back(deviceJson(device));
    }
    report().addRaw("devices", jsonArray(listed));
    return EXIT_NO_DEVICE;
}

int waitForDevice(const std::string &choice, double timeoutSeconds, Listing &listing,
                  std::size_t &index) {
    auto start = std::chrono::steady_clock::now();
    bool announced = false;
    for (;;) {
        listDevices(listing);
        Pick pick = pickDevice(choice, listing.devices, index);
        // More time would not tell which of several devices is meant, so this ends at once, even
        // with no time limit.
        if (pick == Pick::Several) {
            return noDevice(pick, choice, listing.devices);
        }
        // Made anew on each pass, so the details told on a timeout come from the last look.
        PortProbe probe{};
        if (pick == Pick::Found) {
            probe = probePort(listing.devices[index].port);
            if (probe.state == PortState::Free) {
                return EXIT_OK;
            }
        }
        if (!announced) {
            say(choice.empty() ? "waiting for a device (Ctrl-C stops)"
                               : "waiting for device " + printable(choice) + " (Ctrl-C stops)");
            announced = true;
        }
        double waited =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Checked after a look, so even a very short limit gets one attempt; 0 sets no limit.
        if (timeoutSeconds > 0 && waited >= timeoutSeconds) {
            tell("tarn: no device was ready within " + formatDuration(timeoutSeconds));
            report().add("error", "no device was ready in time");
            if (pick != Pick::Found) {
                return noDevice(pick, choice, listing.devices);
            }
            // Listed, but its port did not open: say why, as the last look found it.
            for (const std::string &line : probe.details) {
                tell("  " + line);
            }
            return EXIT_NO_DEVICE;
        }
        if (!pause(WAIT_POLL_SECONDS)) {
            return stoppedStatus();
        }
    }
}

namespace {

std::string deviceKey(const ListedDevice &device) {
    // The list index is left out, so devices that only move up in the listing cause no event. A
    // new port does change the key and shows as one removal and one addition.
    return device.id + "\n" + device.serial + "\n" + device.port;
}

// Prints one line (or JSON object) per device that came or went, until a stop request.
int watchDevices(Listing &listing) {
    // Starts empty, so the devices already attached are printed as added on the first pass.
    std::map<std::string, ListedDevice> known;
    say("watching the devices (Ctrl-C stops)");
    for (;;) {
        listDevices(listing);
        std::map<std::string, ListedDevice> now;
        for (const ListedDevice &device : listing.devices) {
            now.emplace(deviceKey(device), device);
        }
        std::string lines;
        auto event = [&](const char *what, const ListedDevice &device) {
            if (ui().json) {
                lines += JsonObject()
                             .add("version", std::int64_t{JSON_VERSION})
                             .add("event", what)
                             .addRaw("device", deviceJson(device))
                             .text() +
                         "\n";
            } else {
                lines += std::string(what == std::string("added") ? "+ " : "- ") +
                         serialText(device) + "  " + kindDescription(device.kind) + "  " +
                         printable(device.port) + "\n";
            }
        };
        // Removals go first: a device that moved to another port gives its "-" line before its "+"
        // line.
        for (const auto &[key, device] : known) {
            if (now.find(key) == now.end()) {
                event("removed", device);
            }
        }
        for (const auto &[key, device] : now) {
            if (known.find(key) == known.end()) {
                event("added", device);
            }
        }
        known = std::move(now);
        // One write for the whole pass, and none when nothing changed. A failed write ends the
        // watch like a stop request.
        if (!lines.empty() && !writeOut(standardOutput(), lines)) {
            return stoppedStatus();
        }
        if (!pause(WAIT_POLL_SECONDS)) {
            return stoppedStatus();
        }
    }
}

} // namespace

std::string unseenDevicesNote(const Listing &listing) {
    std::string source;
    std::optional<std::size_t> attached = qualifyingDeviceCount(source);
    // An unknown count gives no note, and neither does one that the listing already covers, so the
    // subtraction below cannot wrap: 10 attached and 8 listed leave 2.
    if (!attached || *attached <= listing.devices.size()) {
        return {};
    }
    std::size_t unseen = *attached - listing.devices.size();
    report().add("unseen_devices", static_cast<std::int64_t>(unseen));
    return std::to_string(*attached) + " qualifying devices are attached (" + source +
           "), but the library lists at most " + std::to_string(NUBO_DEV_MAX_DEVICES) + ": " +
           std::to_string(unseen) + (unseen == 1 ? " is" : " are") +
           " not seen; unplug some, or run them from another machine";
}

namespace {

int listCommand(const GlobalOptions & /*global*/, bool watch, bool longForm) {
    Listing listing;
    if (watch) {
        return watchDevices(listing);
    }
    listDevices(listing);
    std::vector<std::string> devices;
    for (const ListedDevice &device : listing.devices) {
        devices.push_back(deviceJson(device));
    }
    report().addRaw("devices", jsonArray(devices));
    // The note is made even with --json, because making it also adds unseen_devices to the report;
    // only the message is left out.
    if (std::string note = unseenDevicesNote(listing); !note.empty() && !ui().json) {
        tell("tarn: " + note);
    }
    if (ui().json) {
        return EXIT_OK;
    }
    if (listing.devices.empty()) {
        say("no device is listed; `tarn doctor` explains why.");
        return EXIT_OK;
    }
    return writeOut(stdout, deviceTable(listing.devices, longForm)) ? EXIT_OK : stoppedStatus();
}

int waitCommand(const GlobalOptions &global, double timeoutSeconds) {
    Listing listing;
    std::size_t index = 0;
    // The index names the ready device only when the status is EXIT_OK, so the listing is not read
    // otherwise.
    int status = waitForDevice(global.device, timeoutSeconds, listing, index);
    if (status == EXIT_OK) {
        const ListedDevice &device = listing.devices[index];
        report().addRaw("device", deviceJson(device));
        say("ready: " + serialText(device) + " (" + kindDescription(device.kind) + ") on " +
            printable(device.port));
    }
    return status;
}

struct ListState {
    bool watch = false;
    bool longForm = false;
};

} // namespace

void defineList(Cli &cli) {
    // The flags are bound to these fields and written when the command line is parsed, after this
    // function has returned, so the state is shared with the command.
    auto list = std::make_shared<ListState>();
    CLI::App *listCmd =
        cli.command<ListState>("list", "list the attached devices", list,
                               [](const GlobalOptions &global, ListState &state) {
                                   return listCommand(global, state.watch, state.longForm);
                               });
    listCmd->alias("devices");
    listCmd->add_flag("--watch", list->watch,
                      "keep watching: a line (with --json an object) for each device that comes or "
                      "goes, until Ctrl-C");
    listCmd->add_flag("-l,--long", list->longForm,
                      "also show each device's 32-digit ID and how it is attached (USB, or USB/IP "
                      "and its remote)");
}

void defineWait(Cli &cli) {
    // Zero is what waitForDevice takes as no limit, so leaving --timeout out sets none.
    auto timeout = std::make_shared<double>(0);
    CLI::App *wait = cli.command<double>(
        "wait", "wait until the device is listed and its port opens", timeout,
        [](const GlobalOptions &global, double &seconds) { return waitCommand(global, seconds); });
    addSeconds(wait, "--timeout", *timeout,
               "give up after S seconds, exit 5 (0 or left out: no limit)");
}

} // namespace tarn::cli
