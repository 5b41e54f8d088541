// The library's settings come from the environment as plain decimal numbers: digits only, no
// sign, blank or leading zero, so that a value a host mistyped is never read as another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarn {

// The number `text` spells, when it is a plain decimal number from 1 to `largest`; 0 otherwise.
inline std::uint64_t plainNumber(const char *text, std::uint64_t largest) {
    if (text == nullptr || text[0] < '1' || text[0] > '9') {
        return 0;
    }
    std::uint64_t value = 0;
    for (std::size_t at = 0; text[at] != '\0'; ++at) {
        if (text[at] < '0' || text[at] > '9') {
            return 0;
        }
        value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
        if (value > largest) {
            return 0;
        }
    }
    return value;
}

} // namespace tarn
