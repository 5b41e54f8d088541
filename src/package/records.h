// In-memory records of the package format. They are written field by field, little-endian, so
// their in-memory layout never reaches the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarn {

// One constant and three plain records for ZIP metadata: a local header ahead of an entry's data,
// a central record per entry, and one end record. The constant bounds a path or entry name to 1023
// bytes plus its terminating NUL.
inline constexpr std::size_t PATH_BUFFER_SIZE = 1024;

struct LocalHeader {
    std::uint32_t signature;
    std::uint16_t versionNeeded;
    std::uint16_t flags;
    std::uint16_t compression;
    std::uint16_t modTime;
    std::uint16_t modDate;
    std::uint32_t crc32;
    std::uint32_t compressedSize;
    std::uint32_t uncompressedSize;
    std::uint16_t nameLength;
    std::uint16_t extraLength;
};

struct CentralDirEntry {
    std::uint32_t signature;
    std::uint16_t versionMadeBy;
    std::uint16_t versionNeeded;
    std::uint16_t flags;
    std::uint16_t compression;
    std::uint16_t modTime;
    std::uint16_t modDate;
    std::uint32_t crc32;
    std::uint32_t compressedSize;
    std::uint32_t uncompressedSize;
    std::uint16_t nameLength;
    std::uint16_t extraLength;
    std::uint16_t commentLength;
    std::uint16_t diskNumberStart;
    std::uint16_t internalAttributes;
    std::uint32_t externalAttributes;
    std::uint32_t localHeaderOffset;
    // Sized to the name: a package holds up to 65,535 records, and a buffer of PATH_BUFFER_SIZE
    // for each would be 64 MiB of mostly unused memory.
    std::string name;
};

// Filled by position in writePackage, so reordering the fields would silently put values in the
// wrong ones.
struct EndOfCentralDir {
    std::uint32_t signature;
    std::uint16_t diskNumber;
    std::uint16_t centralDirDisk;
    std::uint16_t diskEntries;
    std::uint16_t totalEntries;
    std::uint32_t centralDirSize;
    std::uint32_t centralDirOffset;
    std::uint16_t commentLength;
};

} // namespace tarn
