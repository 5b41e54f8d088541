// Text formatting for the tarn command: sizes, times, progress lines, the device table, JSON.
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

// A bar of `width` cells, '#' for the done part: "[#####     ]".
std::string formatBar(std::uint64_t done, std::uint64_t total, int width);

// The whole percentage, 0 to 100; a total of 0 counts as done.
int percent(std::uint64_t done, std::uint64_t total);

// One progress line of an install: bar, percentage, bytes sent of total, rate and time left.
// The rate and time left are left out while `seconds` is too small to estimate them.
std::string installProgressLine(std::uint64_t sent, std::uint64_t total, double seconds);

// One progress line of a pack: bar, files packed of total, bytes of total.
std::string packProgressLine(std::uint64_t files, std::uint64_t totalFiles, std::uint64_t bytes,
                             std::uint64_t totalBytes);

// A listed device as the CLI shows it.
struct ListedDevice {
    int index;          // 1 to 8, the slot number nuboDevConnect returns
    std::string serial; // DeviceInfo.name
    std::int32_t kind;
    std::string id;   // the 16 identifier bytes as 32 hex digits
    std::string port; // the serial port the library opens ("" when it has none)
};

ListedDevice listedDevice(int index, const DeviceInfo &info, const char *portPath);

// "Qivra USB Debug", "Dorvik(R)Velto" or "unknown kind N".
std::string kindDescription(std::int32_t kind);

// The `tarn list` table, with a header line; columns padded to the longest cell.
std::string deviceTable(const std::vector<ListedDevice> &devices);

// The `tarn list --json` document: an array of objects, one line per device.
std::string deviceJson(const std::vector<ListedDevice> &devices);

// A JSON string literal. Bytes that are not printable ASCII are escaped as \u00XX, so the
// document is plain ASCII whatever the registry held.
std::string jsonString(const std::string &text);

// A byte count for an option value such as --option1: 0 to 255 in decimal or 0x hex.
std::optional<std::uint8_t> parseOptionByte(const std::string &text);

} // namespace tarn::cli
