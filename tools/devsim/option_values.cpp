/*
 * Turns option text into numbers, message types and TYPE=VALUE pairs. parseAssignment and
 * assignmentProblem split and read a pair by the same two helpers, so with equal limits a text
 * without a problem also parses. Bad text comes back as nullopt or a message, not as an exception.
 */
#include "option_values.h"

#include <charconv>

#include "request_decoder.h"

namespace tarn::devsim {

namespace {

struct Split {
    std::optional<std::uint32_t> type;
    std::string_view value;
};

// Cuts at the first '=', so "kill=1=2" leaves "1=2", which parseNumber refuses. A missing '=' and
// an unknown type both give no type. The value points into `text`.
Split split(std::string_view text) {
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) {
        return {};
    }
    return {parseMessageType(text.substr(0, equals)), text.substr(equals + 1)};
}

} // namespace

std::optional<std::uint64_t> parseNumber(std::string_view text, std::uint64_t max) {
    int base = 10;
    // "0x" alone is too short for this branch and fails as octal at the 'x'. "020" gives 16, and a
    // lone "0" stays decimal.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.size() > 1 && text[0] == '0') {
        base = 8;
        text.remove_prefix(1);
    }
    std::uint64_t value = 0;
    const char *end = text.data() + text.size();
    // from_chars takes no sign, space or base prefix of its own, so only the digits are read.
    const auto [rest, error] = std::from_chars(text.data(), end, value, base);
    // rest != end refuses "12k"; a number beyond 64 bits arrives as an error.
    if (text.empty() || error != std::errc{} || rest != end || value > max) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::uint32_t> parseMessageType(std::string_view name) {
    static const std::pair<std::string_view, std::uint32_t> names[] = {
        {"install", MSG_INSTALL},
        {"uninstall", MSG_UNINSTALL},
        {"launch", MSG_LAUNCH},
        {"kill", MSG_KILL},
    };
    for (const auto &[text, type] : names) {
        if (name == text) {
            return type;
        }
    }
    const auto number = parseNumber(name, UINT32_MAX);
    return number ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*number))
                  : std::nullopt;
}

std::optional<Assignment> parseAssignment(std::string_view text, std::uint64_t max) {
    const Split parts = split(text);
    // A value exists only if the type does, so testing the value covers both.
    const std::optional<std::uint64_t> value =
        parts.type ? parseNumber(parts.value, max) : std::nullopt;
    if (!value) {
        return std::nullopt;
    }
    return Assignment{*parts.type, *value};
}

std::string assignmentProblem(std::string_view text, std::string_view valueName,
                              std::uint64_t max) {
    const Split parts = split(text);
    const std::string quoted = "'" + std::string(text) + "'";
    if (!parts.type) {
        return quoted + " is not TYPE=" + std::string(valueName) +
               " with TYPE install, uninstall, launch, kill or a number";
    }
    if (!parseNumber(parts.value, max)) {
        return quoted + ": " + std::string(valueName) + " must be a number from 0 to " +
               std::to_string(max);
    }
    return {};
}

} // namespace tarn::devsim
