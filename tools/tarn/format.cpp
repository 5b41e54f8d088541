#include "format.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace tarn::cli {

std::string formatBytes(std::uint64_t bytes) {
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    constexpr std::array<const char *, 4> UNITS{"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < UNITS.size()) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    int decimals = value < 10.0 ? 2 : (value < 100.0 ? 1 : 0);
    std::snprintf(text, sizeof text, "%.*f %s", decimals, value, UNITS[unit]);
    return text;
}

std::string formatDuration(double seconds) {
    auto total = static_cast<long long>(std::llround(std::max(seconds, 0.0)));
    long long hours = total / 3600;
    long long minutes = (total / 60) % 60;
    long long secs = total % 60;
    char text[32];
    if (hours > 0) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", hours, minutes, secs);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", minutes, secs);
    }
    return text;
}

int percent(std::uint64_t done, std::uint64_t total) {
    if (total == 0 || done >= total) {
        return 100;
    }
    return static_cast<int>(done * 100 / total);
}

std::string formatBar(std::uint64_t done, std::uint64_t total, int width) {
    auto cells = static_cast<std::size_t>(std::max(width, 0));
    std::size_t filled =
        total == 0 || done >= total ? cells : static_cast<std::size_t>(done * cells / total);
    return "[" + std::string(filled, '#') + std::string(cells - filled, ' ') + "]";
}

namespace {
constexpr int BAR_WIDTH = 30;
// Below this the rate is mostly start-up noise.
constexpr double MIN_SECONDS_FOR_RATE = 0.2;

std::string percentText(std::uint64_t done, std::uint64_t total) {
    char text[8];
    std::snprintf(text, sizeof text, "%3d%%", percent(done, total));
    return text;
}
} // namespace

std::string installProgressLine(std::uint64_t sent, std::uint64_t total, double seconds) {
    std::string line = formatBar(sent, total, BAR_WIDTH) + " " + percentText(sent, total) + "  " +
                       formatBytes(sent) + " of " + formatBytes(total);
    if (seconds >= MIN_SECONDS_FOR_RATE && sent > 0) {
        double rate = static_cast<double>(sent) / seconds;
        line += "  " + formatBytes(static_cast<std::uint64_t>(rate)) + "/s";
        double left = static_cast<double>(total - std::min(sent, total)) / rate;
        line += "  " + formatDuration(left) + " left";
    }
    return line;
}

std::string packProgressLine(std::uint64_t files, std::uint64_t totalFiles, std::uint64_t bytes,
                             std::uint64_t totalBytes) {
    return formatBar(bytes, totalBytes, BAR_WIDTH) + " " + percentText(bytes, totalBytes) + "  " +
           std::to_string(files) + " of " + std::to_string(totalFiles) + " files  " +
           formatBytes(bytes) + " of " + formatBytes(totalBytes);
}

std::string kindDescription(std::int32_t kind) {
    switch (kind) {
    case DEVICE_KIND_VELTO:
        return "Dorvik(R)Velto";
    case DEVICE_KIND_USB_DEBUG:
        return "Qivra USB Debug";
    default:
        return "unknown kind " + std::to_string(kind);
    }
}

ListedDevice listedDevice(int index, const DeviceInfo &info, const char *portPath) {
    ListedDevice device{index, {}, info.kind, {}, portPath};
    // The name field is zero-filled after the text, but do not trust it to be terminated.
    const char *end = std::find(info.name, info.name + sizeof info.name, '\0');
    device.serial.assign(info.name, end);
    for (std::uint8_t byte : info.deviceId.bytes) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned>(byte));
        device.id += digits;
    }
    return device;
}

std::string deviceTable(const std::vector<ListedDevice> &devices) {
    std::vector<std::array<std::string, 5>> rows;
    rows.push_back({"#", "SERIAL", "KIND", "PORT", "ID"});
    for (const ListedDevice &device : devices) {
        rows.push_back({std::to_string(device.index), device.serial.empty() ? "-" : device.serial,
                        kindDescription(device.kind), device.port.empty() ? "-" : device.port,
                        device.id});
    }
    std::array<std::size_t, 5> widths{};
    for (const auto &row : rows) {
        for (std::size_t column = 0; column < row.size(); ++column) {
            widths[column] = std::max(widths[column], row[column].size());
        }
    }
    std::string out;
    for (const auto &row : rows) {
        std::string line;
        for (std::size_t column = 0; column < row.size(); ++column) {
            line += row[column];
            if (column + 1 < row.size()) {
                line += std::string(widths[column] - row[column].size() + 2, ' ');
            }
        }
        out += line + "\n";
    }
    return out;
}

std::string jsonString(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte >= 0x20 && byte < 0x7F) {
            out += c;
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(byte));
            out += escape;
        }
    }
    return out + "\"";
}

std::string deviceJson(const std::vector<ListedDevice> &devices) {
    std::string out = "[";
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const ListedDevice &device = devices[i];
        out += i == 0 ? "\n" : ",\n";
        out += "  {\"index\": " + std::to_string(device.index) +
               ", \"serial\": " + jsonString(device.serial) +
               ", \"kind\": " + std::to_string(device.kind) +
               ", \"description\": " + jsonString(kindDescription(device.kind)) +
               ", \"port\": " + jsonString(device.port) + ", \"id\": " + jsonString(device.id) +
               "}";
    }
    out += devices.empty() ? "]\n" : "\n]\n";
    return out;
}

std::optional<std::uint8_t> parseOptionByte(const std::string &text) {
    if (text.empty()) {
        return std::nullopt;
    }
    int base = 10;
    std::size_t start = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        start = 2;
    }
    unsigned value = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        char c = text[i];
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value * static_cast<unsigned>(base) + digit;
        if (value > 255) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint8_t>(value);
}

} // namespace tarn::cli
