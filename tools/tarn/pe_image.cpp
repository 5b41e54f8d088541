/*
 * Tells from the first bytes of a file whether it is a PE image or an ELF file, and for which
 * machine or word size. readPeImage loads just enough of the file for parsePeImage, which checks
 * each offset against the bytes it has before reading there. Files that are unreadable, too short
 * or of another kind give nullopt or 0.
 */
#include "pe_image.h"

#include <cstdio>
#include <fstream>
#include <string_view>
#include <vector>

namespace tarn::cli {

namespace {

// Where the DOS header keeps the file offset of the PE signature.
constexpr std::size_t LFANEW_OFFSET = 0x3C;
// "PE\0\0", then the COFF header: Machine at +4, Characteristics at +22.
constexpr std::size_t COFF_HEADER_END = 24;
constexpr std::uint16_t IMAGE_FILE_DLL = 0x2000;
// A PE header further in than this is not one a linker wrote.
constexpr std::uint32_t MAX_LFANEW = 64 * 1024;

// Little-endian whatever the host's byte order. Neither reader checks bounds; the caller must have
// done so.
std::uint16_t u16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(u16(bytes, at)) |
           (static_cast<std::uint32_t>(u16(bytes, at + 2)) << 16);
}

} // namespace

std::optional<PeImage> parsePeImage(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < LFANEW_OFFSET + 4 || bytes[0] != 'M' || bytes[1] != 'Z') {
        return std::nullopt;
    }
    std::uint32_t lfanew = u32(bytes, LFANEW_OFFSET);
    // The cap comes first and keeps the sum small, so it cannot wrap even where size_t has 32
    // bits.
    if (lfanew > MAX_LFANEW || bytes.size() < lfanew + COFF_HEADER_END) {
        return std::nullopt;
    }
    if (bytes[lfanew] != 'P' || bytes[lfanew + 1] != 'E' || bytes[lfanew + 2] != 0 ||
        bytes[lfanew + 3] != 0) {
        return std::nullopt;
    }
    // Characteristics of 0x2022 has the 0x2000 bit and means a DLL; 0x0022 does not.
    std::uint16_t characteristics = u16(bytes, lfanew + 22);
    return PeImage{u16(bytes, lfanew + 4), (characteristics & IMAGE_FILE_DLL) != 0};
}

std::optional<PeImage> readPeImage(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(MAX_LFANEW + COFF_HEADER_END);
    in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than the buffer makes read fail, yet gcount still tells what arrived;
    // trimming to it lets parsePeImage check against real data, not zero padding.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return parsePeImage(bytes);
}

std::string machineName(std::uint16_t machine) {
    switch (machine) {
    case MACHINE_AMD64:
        return "x86-64";
    case MACHINE_I386:
        return "32-bit x86";
    case MACHINE_ARM64:
        return "ARM64";
    default: {
        char text[32];
        std::snprintf(text, sizeof text, "machine 0x%04X", static_cast<unsigned>(machine));
        return text;
    }
    }
}

int machineBits(std::uint16_t machine) {
    switch (machine) {
    case MACHINE_AMD64:
        return 64;
    case MACHINE_I386:
        return 32;
    // Includes ARM64, although machineName has a name for it.
    default:
        return 0;
    }
}

int elfBits(const std::filesystem::path &file) {
    constexpr int CLASS_32 = 1;
    constexpr int CLASS_64 = 2;
    std::ifstream in(file, std::ios::binary);
    char ident[5] = {};
    // The literal is split because E is a hex digit and would be taken into the \x7f escape. The
    // fifth byte is the file's class.
    if (!in.read(ident, sizeof ident) || std::string_view(ident, 4) != "\x7f"
                                                                       "ELF") {
        return 0;
    }
    return ident[4] == CLASS_64 ? 64 : ident[4] == CLASS_32 ? 32 : 0;
}

// The width this tarn was built for, not the system's: a 32-bit build gives 32 on 64-bit Windows
// as well.
int processBits() {
    return static_cast<int>(sizeof(void *) * 8);
}

} // namespace tarn::cli
