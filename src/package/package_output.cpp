/*
 * Encodes the package's records and sends them, like all other bytes, through writePackageBytes,
 * which keeps `position` in step with the file. `failed` is sticky: once set, writes and seeks do
 * nothing, so a caller may run a series of them and check once at the end. Local headers and data
 * come first, while recordCentralEntry gathers one record per entry in memory.
 * writeCentralDirectory then writes those records and notes where they lie, which writeEndRecord
 * needs, so it comes last.
 */
#include "package/package_output.h"

#include <cstdarg>

#include "common/little_endian.h"
#include "common/progress.h"
#include "platform/package_file.h"

namespace tarn {

namespace {

constexpr std::uint64_t WRITEBACK_STEP = 4 << 20;

// One record's fields in order, encoded as the package stores them.
template <std::size_t SIZE> class RecordBytes {
public:
    RecordBytes &u16(std::uint16_t value) {
        storeU16(bytes_ + used_, value);
        used_ += 2;
        return *this;
    }
    RecordBytes &u32(std::uint32_t value) {
        storeU32(bytes_ + used_, value);
        used_ += 4;
        return *this;
    }
    // Writes SIZE bytes however many were filled, so the chained fields must add up to exactly
    // SIZE.
    void writeTo(PackageOutput &out) const { writePackageBytes(out, bytes_, SIZE); }

private:
    std::uint8_t bytes_[SIZE]{};
    std::size_t used_ = 0;
};

} // namespace

// False when the path did not fit. vsnprintf returns the length the whole text needs without its
// terminator, so a result equal to PATH_BUFFER_SIZE already means a cut path.
bool formatPath(char (&buffer)[PATH_BUFFER_SIZE], const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(buffer, PATH_BUFFER_SIZE, format, arguments);
    va_end(arguments);
    return length >= 0 && static_cast<std::size_t>(length) < PATH_BUFFER_SIZE;
}

std::uint32_t packagePosition(const PackageOutput &out) {
    return static_cast<std::uint32_t>(out.position);
}

// The limit test subtracts rather than adds, so a huge `size` cannot wrap around; this relies on
// `position` never being above the limit. A write that ends exactly at the limit is accepted.
void writePackageBytes(PackageOutput &out, const void *bytes, std::size_t size) {
    if (out.failed) {
        return;
    }
    // Checked before the bytes go out, so no input can take the package past the limit.
    if (size > PACKAGE_POSITION_LIMIT - out.position) {
        out.failed = true;
        if (ProgressObserver *observer = progressObserver()) {
            observer->packStopped(PackStop::PackageTooLarge, "");
        }
        return;
    }
    if (std::fwrite(bytes, 1, size, out.file) != size) {
        // Part of the bytes may be in the file by now, so `position` no longer tells where it
        // ends; `failed` keeps it from being used for more writes.
        out.failed = true;
        return;
    }
    // The disk takes the package as it grows, while the rest is compressed, rather than all
    // of it in the flush before the package gets its name.
    if ((out.position + size) / WRITEBACK_STEP != out.position / WRITEBACK_STEP) {
        // Reached when the write crosses a multiple of 4194304: 1000 bytes at 4194000 end at
        // 4195000, so the quotient goes from 0 to 1. The next 1000 stay within 1 and start
        // nothing.
        platform::startWriteback(out.file);
    }
    out.position += size;
}

// Later writes overwrite from here and count from here, so whoever goes back to fill in a header
// must seek to the end again before appending.
void seekPackage(PackageOutput &out, std::uint32_t position) {
    if (out.failed) {
        return;
    }
    if (std::fseek(out.file, static_cast<long>(position), SEEK_SET) != 0) {
        out.failed = true;
        return;
    }
    out.position = position;
}

void writeLocalHeader(PackageOutput &out, const LocalHeader &header, const char *name) {
    RecordBytes<LOCAL_HEADER_SIZE>()
        .u32(header.signature)
        .u16(header.versionNeeded)
        .u16(header.flags)
        .u16(header.compression)
        .u16(header.modTime)
        .u16(header.modDate)
        .u32(header.crc32)
        .u32(header.compressedSize)
        .u32(header.uncompressedSize)
        .u16(header.nameLength)
        .u16(header.extraLength)
        .writeTo(out);
    // Only the name follows the 30 bytes of fields; nothing is written here for extraLength.
    writePackageBytes(out, name, header.nameLength);
}

// Overwrites 12 bytes at the current position, which must be that of the header's crc32 field: 14
// bytes into the header, after the signature and five 16-bit fields.
void writeLocalHeaderSizes(PackageOutput &out, const LocalHeader &header) {
    RecordBytes<LOCAL_HEADER_SIZES_SIZE>()
        .u32(header.crc32)
        .u32(header.compressedSize)
        .u32(header.uncompressedSize)
        .writeTo(out);
}

namespace {

void writeCentralRecord(PackageOutput &out, const CentralDirEntry &entry) {
    RecordBytes<CENTRAL_RECORD_SIZE>()
        .u32(entry.signature)
        .u16(entry.versionMadeBy)
        .u16(entry.versionNeeded)
        .u16(entry.flags)
        .u16(entry.compression)
        .u16(entry.modTime)
        .u16(entry.modDate)
        .u32(entry.crc32)
        .u32(entry.compressedSize)
        .u32(entry.uncompressedSize)
        .u16(entry.nameLength)
        .u16(entry.extraLength)
        .u16(entry.commentLength)
        .u16(entry.diskNumberStart)
        .u16(entry.internalAttributes)
        .u32(entry.externalAttributes)
        .u32(entry.localHeaderOffset)
        .writeTo(out);
    writePackageBytes(out, entry.name.data(), entry.name.size());
}

void writeEndOfCentralDir(PackageOutput &out, const EndOfCentralDir &end) {
    RecordBytes<END_RECORD_SIZE>()
        .u32(end.signature)
        .u16(end.diskNumber)
        .u16(end.centralDirDisk)
        .u16(end.diskEntries)
        .u16(end.totalEntries)
        .u32(end.centralDirSize)
        .u32(end.centralDirOffset)
        .u16(end.commentLength)
        .writeTo(out);
}

} // namespace

// The values are taken as they are now, so `header` must already hold the final CRC and sizes. Its
// nameLength must match entryName, whose own length decides how many bytes the central record
// gets.
void recordCentralEntry(PackageOutput &out, const LocalHeader &header, const char *entryName,
                        std::uint32_t localHeaderOffset) {
    if (out.pendingEntries.size() >= MAX_PACKAGE_ENTRIES) {
        out.failed = true;
        if (ProgressObserver *observer = progressObserver()) {
            observer->packStopped(PackStop::TooManyEntries, entryName);
        }
        return;
    }
    CentralDirEntry &entry = out.pendingEntries.emplace_back();
    entry.signature = CENTRAL_RECORD_SIGNATURE;
    entry.versionMadeBy = 0;
    entry.versionNeeded = header.versionNeeded;
    entry.flags = header.flags;
    entry.compression = header.compression;
    entry.modTime = header.modTime;
    entry.modDate = header.modDate;
    entry.crc32 = header.crc32;
    entry.compressedSize = header.compressedSize;
    entry.uncompressedSize = header.uncompressedSize;
    entry.nameLength = header.nameLength;
    entry.extraLength = header.extraLength;
    entry.commentLength = 0;
    entry.diskNumberStart = 0;
    entry.internalAttributes = 0;
    entry.externalAttributes = 0;
    entry.localHeaderOffset = localHeaderOffset;
    entry.name = entryName;
}

void writeCentralDirectory(PackageOutput &out) {
    out.endRecord.centralDirOffset = packagePosition(out);
    for (const CentralDirEntry &entry : out.pendingEntries) {
        writeCentralRecord(out, entry);
    }
    // Measured from positions: two records of 46 bytes with names of 5 and 7 give 104.
    out.endRecord.centralDirSize = packagePosition(out) - out.endRecord.centralDirOffset;
}

// Only the directory's offset and size are set above; the entry counts and other fields must be in
// endRecord beforehand.
void writeEndRecord(PackageOutput &out) {
    writeEndOfCentralDir(out, out.endRecord);
}

} // namespace tarn
