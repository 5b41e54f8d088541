// The values tarn-devsim's options take: numbers in any C base, message types, and the TYPE=VALUE
// pairs of --result and --delay. Each is read in full and checked against its range, so a
// mistyped value is refused rather than cut short, wrapped or read up to its first bad character.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::devsim {

// A whole number as C writes it ("16", "0x10", "020"): no sign, space or trailing text, at most
// `max`. Nothing when the text is no such number.
std::optional<std::uint64_t> parseNumber(std::string_view text, std::uint64_t max);

// "install", "uninstall", "launch", "kill" or a number below 2^32, as a message type; nothing when
// unknown.
std::optional<std::uint32_t> parseMessageType(std::string_view name);

struct Assignment {
    std::uint32_t type = 0;
    std::uint64_t value = 0;
};

// "TYPE=VALUE" with TYPE a message type and VALUE a number of at most `max`; nothing when the
// text is not one.
std::optional<Assignment> parseAssignment(std::string_view text, std::uint64_t max);

// Why `text` is no TYPE=VALUE pair (VALUE named `valueName`, at most `max`); empty when it is one.
std::string assignmentProblem(std::string_view text, std::string_view valueName, std::uint64_t max);

} // namespace tarn::devsim
