// Values read from the command line: option bytes, seconds, and the command a mistyped word was
// closest to. Pure functions, so the tests pin what each takes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarn::cli {

// A byte count for an option value such as --option1: 0 to 255 in decimal or 0x hex.
std::optional<std::uint8_t> parseOptionByte(const std::string &text);

// A number of seconds from 0 to `max`, decimal, finite; nullopt for anything else.
std::optional<double> parseSeconds(const std::string &text, double max);

// The candidate closest to `text` by edit distance, or "" when none is near (more than half
// its letters differ).
std::string closestMatch(const std::string &text, const std::vector<std::string> &candidates);

} // namespace tarn::cli
