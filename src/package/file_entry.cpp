// File entries: the local header with placeholders, the raw deflate stream with its CRC-32, and
// the rewrite of the header's CRC-32 and sizes.
#include <cstdio>
#include <cstring>

#include <zlib.h>

#include "bridge/device_bridge.h"
#include "bridge/progress.h"
#include "package/crc32.h"
#include "package/package_output.h"
#include "platform/source_file.h"

namespace tarn {

namespace {

constexpr std::size_t DEFLATE_CHUNK_SIZE = 16384;
constexpr std::uint32_t CRC_START = 0xFFFFFFFFu;
constexpr std::uint16_t METHOD_DEFLATE = 8;
constexpr int RAW_DEFLATE_WINDOW_BITS = -15;
constexpr int DEFAULT_MEM_LEVEL = 8;

// The source's length by seeking to its end, then back to its start. A length that a 32-bit
// signed size cannot hold fails the package.
std::uint32_t sourceLength(PackageOutput &out, std::FILE *source) {
    if (std::fseek(source, 0, SEEK_END) != 0) {
        out.failed = true;
        return 0;
    }
    const long length = std::ftell(source);
    if (length < 0 || length > PACKAGE_POSITION_LIMIT || std::fseek(source, 0, SEEK_SET) != 0) {
        out.failed = true;
        return 0;
    }
    return static_cast<std::uint32_t>(length);
}

bool continuePacking(std::uint64_t bytesRead) {
    ProgressObserver *observer = progressObserver();
    return observer == nullptr || observer->readSourceBytes(bytesRead);
}

struct DeflateBlocks {
    unsigned char input[DEFLATE_CHUNK_SIZE];
    unsigned char output[DEFLATE_CHUNK_SIZE];
};

// Compresses the source into the package, running each block read through the CRC register in
// header.crc32. Returns the number of bytes read.
std::uint64_t deflateSource(PackageOutput &out, std::FILE *source, z_stream &stream,
                            LocalHeader &header, const std::uint32_t (&crcTable)[256]) {
    DeflateBlocks blocks{};
    std::uint64_t bytesRead = 0;
    bool readFailed = false;
    int flush = Z_NO_FLUSH;
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = blocks.output;
        stream.avail_out = DEFLATE_CHUNK_SIZE;
        while (status == Z_OK && stream.avail_out != 0) {
            if (stream.avail_in == 0) {
                std::size_t count =
                    platform::readSourceFile(source, blocks.input, DEFLATE_CHUNK_SIZE, readFailed);
                if (!continuePacking(count)) {
                    // Ends the stream as at the file's end; the failure abandons the package.
                    readFailed = true;
                    count = 0;
                }
                header.crc32 = updateCrc(crcTable, header.crc32, blocks.input, count);
                bytesRead += count;
                stream.next_in = blocks.input;
                stream.avail_in = static_cast<uInt>(count);
                if (count < DEFLATE_CHUNK_SIZE) {
                    flush = Z_FINISH;
                }
            }
            status = deflate(&stream, flush);
        }
        if (status == Z_OK &&
            std::fwrite(blocks.output, 1, DEFLATE_CHUNK_SIZE, out.file) != DEFLATE_CHUNK_SIZE) {
            out.failed = true;
            break;
        }
    }
    if (status != Z_STREAM_END || readFailed) {
        out.failed = true;
    }
    const std::size_t pending = DEFLATE_CHUNK_SIZE - stream.avail_out;
    if (pending > 0 && std::fwrite(blocks.output, 1, pending, out.file) != pending) {
        std::printf("Error. Can't file write last. \n");
        out.failed = true;
    }
    return bytesRead;
}

void reportPackedFile(const char *entryName, std::uint32_t bytes) {
    if (ProgressObserver *observer = progressObserver()) {
        observer->packedFile(entryName, bytes);
    }
}

} // namespace

void DeviceBridge::writeFileEntry(PackageOutput &out, const char *diskPath, const char *entryName) {
    const std::uint32_t localHeaderOffset = packagePosition(out);
    LocalHeader header{};
    header.signature = LOCAL_HEADER_SIGNATURE;
    header.compression = METHOD_DEFLATE;
    header.crc32 = CRC_START;
    header.nameLength = static_cast<std::uint16_t>(std::strlen(entryName));
    writeLocalHeader(out, header, entryName);
    const std::uint32_t crcPosition = localHeaderOffset + LOCAL_HEADER_CRC_OFFSET;

    std::FILE *source = platform::openSourceFile(diskPath);
    if (source == nullptr) {
        out.failed = true;
        return;
    }
    const std::uint32_t length = sourceLength(out, source);
    const std::uint32_t dataStart = packagePosition(out);
    z_stream stream{};
    if (out.failed ||
        platform::startDeflate(stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, RAW_DEFLATE_WINDOW_BITS,
                               DEFAULT_MEM_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK) {
        out.failed = true;
        std::fclose(source);
        return;
    }
    // The entry's central record is placed while the compressor's memory is held: the record
    // then lies above that memory, so the C heap keeps the memory for the next entry's
    // compressor instead of returning it to the system and faulting it in afresh per file. The
    // CRC-32 and sizes are filled in once known.
    recordCentralEntry(out, header, entryName, localHeaderOffset);
    std::uint64_t bytesRead = 0;
    if (!out.failed) {
        buildCrcTable(crcTable);
        bytesRead = deflateSource(out, source, stream, header, crcTable);
    }
    if (deflateEnd(&stream) != Z_OK) {
        std::printf("Error. Deflate End. \n");
        out.failed = true;
    }
    std::fclose(source);
    header.crc32 ^= CRC_START;
    // A file that changed length while it was read would not match its recorded size.
    if (bytesRead != length) {
        out.failed = true;
    }

    const std::uint32_t dataEnd = packagePosition(out);
    header.compressedSize = dataEnd - dataStart;
    header.uncompressedSize = length;
    seekPackage(out, crcPosition, SEEK_SET);
    writeLocalHeaderSizes(out, header);
    // Back to the end, known here, so the C runtime need not ask the system for the size.
    seekPackage(out, dataEnd, SEEK_SET);
    if (out.failed) {
        return;
    }
    CentralDirEntry &entry = pendingEntries.back();
    entry.crc32 = header.crc32;
    entry.compressedSize = header.compressedSize;
    entry.uncompressedSize = header.uncompressedSize;
    reportPackedFile(entryName, length);
}

} // namespace tarn
