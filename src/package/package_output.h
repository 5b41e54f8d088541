// The package being written: its stream, whether it is already broken, and the folders the walk
// is inside of. Helpers write records field by field, little-endian, and refuse positions and
// sizes that the 32-bit fields (read as signed values) cannot hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "package/records.h"
#include "platform/directory.h"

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
inline constexpr long long PACKAGE_POSITION_LIMIT = 0x7FFFFFFFLL;
inline constexpr std::size_t MAX_PACKAGE_ENTRIES = 0xFFFF;

struct PackageOutput {
    std::FILE *file;
    // Set by the first write, seek, read or limit that fails; the package is then given up.
    bool failed = false;
    // Identities of the folders being walked, outermost first.
    std::vector<platform::FolderIdentity> openFolders;
};

// printf-style formatting into a PATH_BUFFER_SIZE buffer. Returns false (buffer contents
// unspecified) when the result does not fit in PATH_BUFFER_SIZE - 1 bytes.
[[gnu::format(printf, 2, 3)]] bool formatPath(char (&buffer)[PATH_BUFFER_SIZE], const char *format,
                                              ...);

// ftell of the package as a 32-bit position; a failed tell or a position beyond the limit marks
// the package failed and yields 0.
std::uint32_t packagePosition(PackageOutput &out);
void writePackageBytes(PackageOutput &out, const void *bytes, std::size_t size);
void seekPackage(PackageOutput &out, std::uint32_t position, int origin);

// The records as their bytes. The 12-byte form is a local header's CRC-32 and sizes.
void writeLocalHeader(PackageOutput &out, const LocalHeader &header, const char *name);
void writeLocalHeaderSizes(PackageOutput &out, const LocalHeader &header);
void writeCentralRecord(PackageOutput &out, const CentralDirEntry &entry);
void writeEndOfCentralDir(PackageOutput &out, const EndOfCentralDir &end);

} // namespace tarn
