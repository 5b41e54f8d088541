/*
 * Builds PE headers in memory and checks what parsePeImage() and readPeImage() make of them:
 * machine and DLL flag, or nothing. peHeader() supplies the valid images, and the rejection cases
 * damage one of those or start from bytes that never were one. The last test sends such an image
 * through a temporary file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "pe_image.h"

namespace tarn::cli {
namespace {

// The start of a PE file: "MZ", e_lfanew at 0x3C, "PE\0\0", Machine, ..., Characteristics.
std::vector<std::uint8_t> peHeader(std::uint16_t machine, std::uint16_t characteristics,
                                   std::uint32_t lfanew = 0x80) {
    // 24 is the 4-byte signature plus the 20-byte file header, so the buffer ends exactly with
    // Characteristics.
    std::vector<std::uint8_t> bytes(lfanew + 24, 0);
    bytes[0] = 'M';
    bytes[1] = 'Z';
    for (int i = 0; i < 4; ++i) {
        bytes[0x3C + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(lfanew >> (8 * i));
    }
    bytes[lfanew] = 'P';
    bytes[lfanew + 1] = 'E';
    bytes[lfanew + 4] = static_cast<std::uint8_t>(machine);
    bytes[lfanew + 5] = static_cast<std::uint8_t>(machine >> 8);
    bytes[lfanew + 22] = static_cast<std::uint8_t>(characteristics);
    bytes[lfanew + 23] = static_cast<std::uint8_t>(characteristics >> 8);
    return bytes;
}

TEST(PeImage, ReadsMachineAndDllFlag) {
    // Bit 0x2000 of Characteristics marks a DLL: 0x2022 has it, 0x0102 does not.
    auto dll64 = parsePeImage(peHeader(MACHINE_AMD64, 0x2022));
    ASSERT_TRUE(dll64);
    EXPECT_EQ(dll64->machine, MACHINE_AMD64);
    EXPECT_TRUE(dll64->isDll);
    auto exe32 = parsePeImage(peHeader(MACHINE_I386, 0x0102));
    ASSERT_TRUE(exe32);
    EXPECT_EQ(machineBits(exe32->machine), 32);
    EXPECT_FALSE(exe32->isDll);
    EXPECT_EQ(machineName(MACHINE_ARM64), "ARM64");
    EXPECT_EQ(machineBits(MACHINE_ARM64), 0);
    EXPECT_EQ(machineName(0x1234), "machine 0x1234");
}

TEST(PeImage, RejectsWhatIsNoPeImage) {
    std::vector<std::uint8_t> elf{0x7F, 'E', 'L', 'F'};
    elf.resize(512);
    EXPECT_FALSE(parsePeImage(elf));
    // One byte less cuts off the upper half of Characteristics, where the DLL bit is.
    auto truncated = peHeader(MACHINE_AMD64, 0x2022);
    truncated.resize(truncated.size() - 1);
    EXPECT_FALSE(parsePeImage(truncated));
    auto badSignature = peHeader(MACHINE_AMD64, 0x2022);
    badSignature[0x81] = 'X';
    EXPECT_FALSE(parsePeImage(badSignature));
    EXPECT_FALSE(parsePeImage(std::vector<std::uint8_t>{'M', 'Z'}));
}

TEST(PeImage, ReadsAFileWhoseHeaderLiesPastTheFirstKilobytes) {
    auto path = std::filesystem::temp_directory_path() / "tarn_pe_test.dll";
    auto bytes = peHeader(MACHINE_I386, 0x2102, 0x3000);
    bytes.resize(bytes.size() + 4096, 0xCC);
    // The unnamed stream closes at the end of this statement, so the bytes are in the file before
    // it is read.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    auto image = readPeImage(path);
    // Removed before the assertions, so a failing one leaves no file behind.
    std::filesystem::remove(path);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->machine, MACHINE_I386);
    EXPECT_FALSE(readPeImage(path)); // gone
}

} // namespace
} // namespace tarn::cli
