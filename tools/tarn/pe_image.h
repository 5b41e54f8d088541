// Reads the COFF header of a Windows DLL: its Machine field says which processes can load it. A
// 64-bit process that loads a 32-bit DLL (or the reverse) gets Windows error 193,
// ERROR_BAD_EXE_FORMAT.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace tarn::cli {

inline constexpr std::uint16_t MACHINE_I386 = 0x014C;
inline constexpr std::uint16_t MACHINE_AMD64 = 0x8664;
inline constexpr std::uint16_t MACHINE_ARM64 = 0xAA64;

struct PeImage {
    std::uint16_t machine;
    bool isDll; // IMAGE_FILE_DLL in the characteristics
};

// `bytes` is the start of the file. nullopt when it is not a PE image (no "MZ", no "PE\0\0"
// where e_lfanew points, or too short to hold the header).
std::optional<PeImage> parsePeImage(std::span<const std::uint8_t> bytes);

// Reads as much of the file as the header needs. nullopt when it cannot be read or is no PE.
std::optional<PeImage> readPeImage(const std::filesystem::path &file);

// "x86-64", "32-bit x86", "ARM64" or "machine 0x1234".
std::string machineName(std::uint16_t machine);

// 64 or 32 for the x86 machines, 0 for any other.
int machineBits(std::uint16_t machine);

// 64 or 32 by an ELF image's class (a Linux shared library), read from the start of the file;
// 0 when it is no ELF image or cannot be read. A process loads only images of its own class.
int elfBits(const std::filesystem::path &file);

// The bit width of this process: 64 or 32.
int processBits();

} // namespace tarn::cli
