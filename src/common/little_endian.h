// Integers as the link and the package store them: least significant byte first, whatever the
// host's byte order, each field in its own width with nothing between fields.
#pragma once

#include <cstdint>

namespace tarn {

inline void storeU16(std::uint8_t *at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void storeU32(std::uint8_t *at, std::uint32_t value) {
    storeU16(at, static_cast<std::uint16_t>(value));
    storeU16(at + 2, static_cast<std::uint16_t>(value >> 16));
}

} // namespace tarn
