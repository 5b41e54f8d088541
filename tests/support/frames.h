// Link bytes as tests build them: little-endian words, 8-byte frame headers {value, type}, and
// messages put together from pieces.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace tarn::test {

inline std::vector<std::uint8_t> u32(std::uint32_t value) {
    std::vector<std::uint8_t> bytes(4);
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return bytes;
}

inline std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (const auto &part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

inline std::vector<std::uint8_t> header(std::uint32_t value, std::uint32_t type) {
    return concat({u32(value), u32(type)});
}

} // namespace tarn::test
