// The reflected CRC-32 of ZIP (polynomial 0xEDB88320), computed through a 256-entry table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn {

// The register's start, and what its end is XORed with.
inline constexpr std::uint32_t CRC_START = 0xFFFFFFFFu;

// Fills every entry i with i run through 8 rounds of the bitwise reduction.
void buildCrcTable(std::uint32_t (&table)[256]);

// Runs `size` bytes through the CRC register, one table lookup per byte, and returns the new
// register. Pre- and post-conditioning (0xFFFFFFFF) are the caller's.
std::uint32_t updateCrc(const std::uint32_t (&table)[256], std::uint32_t crc,
                        const unsigned char *data, std::size_t size);

// The register after `crc` took `size` more bytes whose own register, started from 0, is
// `crcOfNext`: crc(r, A || B) = crc(r, A) * x^(8|B|) XOR crc(0, B). Joins the CRC-32s of pieces
// computed apart.
std::uint32_t appendCrc(std::uint32_t crc, std::uint32_t crcOfNext, std::size_t size);

} // namespace tarn
