// Numbers and times as the tarn command writes them: sizes, durations, rates, bars and the
// progress lines made of them. Pure functions, so the tests pin the exact output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarn::cli {

// 512 B, 1.5 KiB, 12.0 MiB, 3.25 GiB: three significant digits, binary units.
std::string formatBytes(std::uint64_t bytes);

// 0:07, 1:05, 1:02:03 (hours only when needed).
std::string formatDuration(double seconds);

// "1.5 s": a limit or a gap, to a tenth of a second.
std::string secondsText(double seconds);

// "5 s", "0.25 s": a limit the library keeps in milliseconds, as short as it reads exactly.
std::string limitText(std::uint32_t milliseconds);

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

} // namespace tarn::cli
