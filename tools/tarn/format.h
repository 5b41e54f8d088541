// Text formatting for the tarn command: sizes, times, progress lines, the device table and its
// JSON, names made safe to print.
// Pure functions, so the tests pin the exact output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarn_device.h"

namespace tarn::cli {

// 512 B, 1.5 KiB, 12.0 MiB, 3.25 GiB: three significant digits, binary units.
std::string formatBytes(std::uint64_t bytes);

// 0:07, 1:05, 1:02:03 (hours only when needed).
std::string formatDuration(double seconds);

// "1.5 s": a limit or a gap, to a tenth of a second.
std::string secondsText(double seconds);

// A bar of `width` cells, '#' for the done part: "[#####     ]".
std::string formatBar(std::uint64_t done, std::uint64_t total, int width);

// The whole percentage, 0 to 100; a total of 0 counts as done.
int percent(std::uint64_t done, std::uint64_t total);

// The progress lines below fit `columns` (0: no limit) less one, so a redraw never wraps: the
// bar narrows first, then the least important figures go, then the bar.

// One progress line of an install: bar, percentage, bytes sent of total, rate and time left.
// The rate and time left are left out while `seconds` is too small to estimate them.
std::string installProgressLine(std::uint64_t sent, std::uint64_t total, double seconds,
                                int columns = 0);

// One progress line of a pack: bar, bytes of total, the rate (once `seconds` allows an estimate),
// files packed of total.
std::string packProgressLine(std::uint64_t files, std::uint64_t totalFiles, std::uint64_t bytes,
                             std::uint64_t totalBytes, double seconds, int columns = 0);

// The line shown while a request waits for the device's answer: "waiting for the device's
// answer to launch |  0:03"; `frame` turns the spinner.
std::string waitingLine(const std::string &request, double seconds, unsigned frame,
                        int columns = 0);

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

// "Qivra USB Debug", "Dorvik(R)Velto" or "unknown kind N".
std::string kindDescription(std::int32_t kind);

// Whether a device of this description is one the listing takes (kindDescription of a kind).
bool acceptedDescription(const std::string &description);

// The columns `text` takes on a terminal: one per UTF-8 character.
std::size_t displayWidth(const std::string &text);

// The `tarn list` table, with a header line; columns padded to the longest cell. The 32-digit ID
// and how each device is attached only in the long form (`tarn list -l`), so the usual table fits
// 80 columns.
std::string deviceTable(const std::vector<ListedDevice> &devices, bool longForm = false);

// The transport as the long table shows it: "USB", the USB/IP remote, or "-".
std::string transportText(const ListedDevice &device);

// One listed device as a JSON object.
std::string deviceJson(const ListedDevice &device);

// The text with control characters (C0, DEL, C1) and bytes that are no valid UTF-8 written as
// \xNN, so a name from a device or a file cannot move the terminal's cursor; a "\" followed by
// "x" is written \x5c, so every \x in the result is an escape.
std::string printable(const std::string &text);

// A byte count for an option value such as --option1: 0 to 255 in decimal or 0x hex.
std::optional<std::uint8_t> parseOptionByte(const std::string &text);

// A number of seconds from 0 to `max`, decimal, finite; nullopt for anything else.
std::optional<double> parseSeconds(const std::string &text, double max);

// The candidate closest to `text` by edit distance, or "" when none is near (more than half
// its letters differ).
std::string closestMatch(const std::string &text, const std::vector<std::string> &candidates);

} // namespace tarn::cli
