#include "format.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "json.h"
#include "text.h"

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

std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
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

namespace {

// The bar and `figures` (most important first) in at most `columns` - 1 characters.
std::string fittedLine(std::uint64_t done, std::uint64_t total, std::vector<std::string> figures,
                       int columns) {
    auto join = [](const std::vector<std::string> &parts) {
        std::string text;
        for (const std::string &part : parts) {
            text += (text.empty() ? "" : "  ") + part;
        }
        return text;
    };
    std::string text = join(figures);
    if (columns <= 0) {
        return formatBar(done, total, BAR_WIDTH) + " " + text;
    }
    constexpr int MIN_BAR = 10;
    auto room = static_cast<std::size_t>(columns - 1);
    while (figures.size() > 1 && text.size() + MIN_BAR + 3 > room) {
        figures.pop_back();
        text = join(figures);
    }
    if (text.size() + MIN_BAR + 3 > room) {
        return text.substr(0, room);
    }
    int bar = std::min(BAR_WIDTH, static_cast<int>(room - text.size()) - 3);
    return formatBar(done, total, bar) + " " + text;
}

} // namespace

// Bytes a second after `seconds`; 0 while that is too soon to tell. Once all is done the
// figure is the whole run's, however short.
double rateOf(std::uint64_t done, std::uint64_t total, double seconds) {
    bool known = seconds >= MIN_SECONDS_FOR_RATE || (done >= total && seconds > 0);
    return known && done > 0 ? static_cast<double>(done) / seconds : 0;
}

std::string rateText(double rate) {
    return formatBytes(static_cast<std::uint64_t>(rate)) + "/s";
}

std::string installProgressLine(std::uint64_t sent, std::uint64_t total, double seconds,
                                int columns) {
    std::vector<std::string> figures{percentText(sent, total),
                                     formatBytes(sent) + " of " + formatBytes(total)};
    if (double rate = rateOf(sent, total, seconds); rate > 0) {
        figures.push_back(rateText(rate));
        if (sent < total) {
            figures.push_back(formatDuration(static_cast<double>(total - sent) / rate) + " left");
        }
    }
    return fittedLine(sent, total, figures, columns);
}

std::string packProgressLine(std::uint64_t files, std::uint64_t totalFiles, std::uint64_t bytes,
                             std::uint64_t totalBytes, double seconds, int columns) {
    std::vector<std::string> figures{percentText(bytes, totalBytes),
                                     formatBytes(bytes) + " of " + formatBytes(totalBytes)};
    if (double rate = rateOf(bytes, totalBytes, seconds); rate > 0) {
        figures.push_back(rateText(rate));
    }
    figures.push_back(std::to_string(files) + " of " + std::to_string(totalFiles) + " files");
    return fittedLine(bytes, totalBytes, figures, columns);
}

std::string waitingLine(const std::string &request, double seconds, unsigned frame, int columns) {
    static constexpr std::array<char, 4> SPINNER{'|', '/', '-', '\\'};
    std::string tail =
        std::string(1, SPINNER[frame % SPINNER.size()]) + " " + formatDuration(seconds);
    std::string line = "waiting for the device's answer to " + request + " " + tail;
    if (columns > 0 && line.size() + 1 > static_cast<std::size_t>(columns)) {
        line = "waiting " + tail;
    }
    return line;
}

bool acceptedDescription(const std::string &description) {
    return description == kindDescription(DEVICE_KIND_USB_DEBUG) ||
           description == kindDescription(DEVICE_KIND_VELTO);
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
    ListedDevice device{index, {}, info.kind, {}, portPath, {}, {}};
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

std::size_t displayWidth(const std::string &text) {
    // One column per character: count every byte that does not continue a UTF-8 sequence.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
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
                line += std::string(widths[column] - displayWidth(row[column]) + 2, ' ');
            }
        }
        out += line + "\n";
    }
    return out;
}

namespace {

std::string hexEscapes(const std::string &text, std::size_t at, std::size_t length) {
    std::string out;
    for (std::size_t i = at; i < at + length; ++i) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\x%02x",
                      static_cast<unsigned>(static_cast<unsigned char>(text[i])));
        out += escape;
    }
    return out;
}

} // namespace

std::string printable(const std::string &text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t length = utf8SequenceLength(text, at);
        auto byte = static_cast<unsigned char>(text[at]);
        bool control = length == 1 && (byte < 0x20 || byte == 0x7F);
        // A "\" that would read as the start of an escape is escaped itself, so "\x1b" shown
        // is always the byte 0x1B; any other "\" (a Windows path) stays as it is.
        bool escapeLike = byte == '\\' && at + 1 < text.size() && text[at + 1] == 'x';
        if (length == 0 || control || escapeLike || isC1Control(text, at, length)) {
            std::size_t escaped = length == 0 ? 1 : length;
            out += hexEscapes(text, at, escaped);
            at += escaped;
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
    return out;
}

std::string deviceJson(const ListedDevice &device) {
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

std::optional<double> parseSeconds(const std::string &text, double max) {
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos ||
        std::count(text.begin(), text.end(), '.') > 1 || text == ".") {
        return std::nullopt;
    }
    double value = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(value) || value > max) {
        return std::nullopt;
    }
    return value;
}

std::string closestMatch(const std::string &text, const std::vector<std::string> &candidates) {
    std::string best;
    std::size_t bestDistance = text.size() / 2 + 1;
    for (const std::string &candidate : candidates) {
        // Levenshtein distance, one row at a time.
        std::vector<std::size_t> row(candidate.size() + 1);
        for (std::size_t j = 0; j <= candidate.size(); ++j) {
            row[j] = j;
        }
        for (std::size_t i = 1; i <= text.size(); ++i) {
            std::size_t diagonal = row[0];
            row[0] = i;
            for (std::size_t j = 1; j <= candidate.size(); ++j) {
                std::size_t above = row[j];
                std::size_t cost = text[i - 1] == candidate[j - 1] ? 0 : 1;
                row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
                diagonal = above;
            }
        }
        if (row[candidate.size()] < bestDistance) {
            bestDistance = row[candidate.size()];
            best = candidate;
        }
    }
    return best;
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
