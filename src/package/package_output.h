// The package being written: its stream and position, whether it is already broken, the folders
// the walk is inside of, and the central records gathered so far. Helpers write records field by
// field, little-endian, and refuse any byte that would lie beyond what the 32-bit fields (read
// as signed values) can hold. Used by the calling thread alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "package/records.h"
#include "platform/file_identity.h"

namespace tarn {

inline constexpr std::uint32_t LOCAL_HEADER_SIGNATURE = 0x04034B50u;
inline constexpr std::uint32_t CENTRAL_RECORD_SIGNATURE = 0x02014B50u;
inline constexpr std::uint32_t END_RECORD_SIGNATURE = 0x06054B50u;
inline constexpr std::size_t LOCAL_HEADER_SIZE = 30;
inline constexpr std::size_t CENTRAL_RECORD_SIZE = 46;
inline constexpr std::size_t END_RECORD_SIZE = 22;
// Offsets 14 to 25 of a local header: CRC-32, compressed and uncompressed size.
inline constexpr std::uint32_t LOCAL_HEADER_CRC_OFFSET = 14;
inline constexpr std::size_t LOCAL_HEADER_SIZES_SIZE = 12;
// Positions and sizes are read as signed 32-bit values.
inline constexpr std::uint64_t PACKAGE_POSITION_LIMIT = 0x7FFFFFFFu;
inline constexpr std::size_t MAX_PACKAGE_ENTRIES = 0xFFFF;

struct PackageOutput {
    std::FILE *file = nullptr;
    // Where the next byte goes; kept here rather than asked of the stream.
    std::uint64_t position = 0;
    // Set by the first write, seek or limit that fails, or by an entry that cannot be packed;
    // the package is then given up and nothing more is written.
    bool failed = false;
    // Set by the walk when a name or path does not fit; the entries before it are still written,
    // so a failing package goes exactly as far whatever the number of workers.
    bool walkFailed = false;
    // Files the walk passes over: the package being written and the one it replaces.
    std::vector<platform::FileIdentity> passOver;
    // The folder the package goes to and the package's name there: the walk passes over that
    // name and the names of temporary packages beside it without opening them.
    std::optional<platform::FileIdentity> packageFolder;
    std::string packageName;
    // Identities of the folders being walked, outermost first.
    std::vector<platform::FileIdentity> openFolders;
    // The central records, one per entry in file order, and the end record once the package is
    // whole.
    std::list<CentralDirEntry> pendingEntries;
    EndOfCentralDir endRecord{};
    std::int32_t fileCount = 0;
};

// printf-style formatting into a PATH_BUFFER_SIZE buffer. Returns false (buffer contents
// unspecified) when the result does not fit in PATH_BUFFER_SIZE - 1 bytes.
[[gnu::format(printf, 2, 3)]] bool formatPath(char (&buffer)[PATH_BUFFER_SIZE], const char *format,
                                              ...);

// The position as the 32-bit value the records hold (never beyond the limit).
std::uint32_t packagePosition(const PackageOutput &out);
// Writes the bytes unless the package already failed or they would pass the limit.
void writePackageBytes(PackageOutput &out, const void *bytes, std::size_t size);
void seekPackage(PackageOutput &out, std::uint32_t position);

// The records as their bytes. The 12-byte form is a local header's CRC-32 and sizes.
void writeLocalHeader(PackageOutput &out, const LocalHeader &header, const char *name);
void writeLocalHeaderSizes(PackageOutput &out, const LocalHeader &header);

// Appends the central record of an entry whose local header stands at localHeaderOffset; a
// 65536th entry fails the package.
void recordCentralEntry(PackageOutput &out, const LocalHeader &header, const char *entryName,
                        std::uint32_t localHeaderOffset);
void writeCentralDirectory(PackageOutput &out);
void writeEndRecord(PackageOutput &out);

} // namespace tarn
