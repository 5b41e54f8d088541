/*
 * Turns sizes, times and progress into short text for the terminal. The two progress lines each
 * build a list of figures, most important first, and fittedLine joins as many as fit with a bar.
 * Apart from constants nothing is kept between calls, so the caller supplies the elapsed time, the
 * spinner frame and the terminal's width on each one.
 */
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
    // Stops at the last unit, so larger sizes stay in TiB.
    while (value >= 1024.0 && unit + 1 < UNITS.size()) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    // Fewer decimals as the number grows keep the width steady: 1536 bytes give 1.50 KiB, 15360
    // give 15.0 KiB and 153600 give 150 KiB.
    int decimals = value < 10.0 ? 2 : (value < 100.0 ? 1 : 0);
    std::snprintf(text, sizeof text, "%.*f %s", decimals, value, UNITS[unit]);
    return text;
}

std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

std::string limitText(std::uint32_t milliseconds) {
    char text[32];
    // %g drops trailing zeros, so 1500 gives "1.5 s" and 30000 gives "30 s".
    std::snprintf(text, sizeof text, "%g s", milliseconds / 1000.0);
    return text;
}

std::string formatDuration(double seconds) {
    // Rounding comes before the split, so 59.6 seconds become 1:00 and not 0:60. 3725 seconds give
    // 1:02:05, and a negative time counts as 0.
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

// Rounds down, so 999 of 1000 is 99 and 100 appears only when all is done. An empty total counts
// as done, which also avoids dividing by zero.
int percent(std::uint64_t done, std::uint64_t total) {
    if (total == 0 || done >= total) {
        return 100;
    }
    return static_cast<int>(done * 100 / total);
}

std::string formatBar(std::uint64_t done, std::uint64_t total, int width) {
    // A negative width gives an empty bar, "[]". Part cells are dropped: 1 of 4 over 30 cells
    // fills 7.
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
    // A width of 0 or less means no limit, so every figure is kept.
    if (columns <= 0) {
        return formatBar(done, total, BAR_WIDTH) + " " + text;
    }
    constexpr int MIN_BAR = 10;
    auto room = static_cast<std::size_t>(columns - 1);
    // The 3 stands for the two brackets and the space after the bar. Figures are dropped from the
    // end until the shortest bar fits; the first always stays.
    while (figures.size() > 1 && text.size() + MIN_BAR + 3 > room) {
        figures.pop_back();
        text = join(figures);
    }
    // Even one figure leaves no room for a bar, so it stands alone, cut to the width. With the
    // four characters of a percentage this happens below 18 columns.
    if (text.size() + MIN_BAR + 3 > room) {
        return text.substr(0, room);
    }
    // The bar takes what the text leaves, up to BAR_WIDTH: 50 columns and 30 characters of text
    // give 49 - 30 - 3 = 16 cells.
    int bar = std::min(BAR_WIDTH, static_cast<int>(room - text.size()) - 3);
    return formatBar(done, total, bar) + " " + text;
}

} // namespace

// Bytes a second after `seconds`; 0 while that is too soon to tell. Once all is done the
// figure is the whole run's, however short.
double rateOf(std::uint64_t done, std::uint64_t total, double seconds) {
    // The test for seconds above 0 keeps a finished run with no measured time from dividing by
    // zero.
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
    // A rate of 0 means unknown, so neither it nor the time left, which divides by it, is shown.
    // With 30 of 90 MiB sent in 10 seconds, the remaining 60 at 3 MiB/s give "0:20 left".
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
    // Added last, so the file count is the first figure to go on a narrow terminal. The bar and
    // percentage follow bytes, not files.
    figures.push_back(std::to_string(files) + " of " + std::to_string(totalFiles) + " files");
    return fittedLine(bytes, totalBytes, figures, columns);
}

std::string waitingLine(const std::string &request, double seconds, unsigned frame, int columns) {
    static constexpr std::array<char, 4> SPINNER{'|', '/', '-', '\\'};
    std::string tail =
        std::string(1, SPINNER[frame % SPINNER.size()]) + " " + formatDuration(seconds);
    std::string line = "waiting for the device's answer to " + request + " " + tail;
    // The longer wording is used only if it leaves one column free; otherwise the request is left
    // out, but the spinner and time stay.
    if (columns > 0 && line.size() + 1 > static_cast<std::size_t>(columns)) {
        line = "waiting " + tail;
    }
    return line;
}

} // namespace tarn::cli
