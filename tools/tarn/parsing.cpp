/*
 * Turns command-line words into values by checking the characters first, so that signs, spaces and
 * trailing text are refused instead of skipped or cut off. A refused value comes back as nullopt,
 * and a word with no near candidate as an empty string.
 */
#include "parsing.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tarn::cli {

std::optional<double> parseSeconds(const std::string &text, double max) {
    // Leaves strtod only digits and one point: "1.5", ".5" and "5." pass, while "-1", "1e3" and
    // "inf" do not.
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
    // Only a smaller distance replaces this, so ties keep the earlier candidate. Four letters give
    // 3: "pakc" reaches "pack" at distance 2. Three letters give 2, so "rnu" does not reach "run".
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
                // Saved before it is overwritten: it is the diagonal neighbour of the next column.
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
    // A bare "0x" stays decimal and fails at the 'x'; a leading zero alone does not mean octal.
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
        // Checked after each digit, so value never exceeds 255 * 16 + 15 and cannot wrap, however
        // long the text.
        if (value > 255) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint8_t>(value);
}

} // namespace tarn::cli
