// One entry of the walk on its way into the package, and the compressor that turns a source file
// into an entry's raw deflate stream. A file's stream depends only on the file's bytes, so an
// entry compressed on any thread is byte for byte the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

#include "bridge/progress.h"
#include "platform/file_identity.h"
#include "platform/source_file.h"

namespace tarn {

inline constexpr std::size_t DEFLATE_CHUNK_SIZE = 16384;
// Compressed bytes an entry holds before it is written: a file that compresses to no more is
// written once, header final; a larger one is streamed and its header rewritten at the end.
inline constexpr std::size_t HELD_ENTRY_LIMIT = std::size_t{1} << 20;

// Stop: where the walk gave up (a path too long, a folder it could not search), so it is
// reported in walk order, after the entries before it.
enum class EntryKind { Folder, File, UnlistableFolder, Stop };

enum class FileOutcome {
    Packed,
    PassedOver,       // the package itself, or the file it replaces
    Unreadable,       // cannot be opened or read, or changed length while it was read
    TooLarge,         // 2 GiB or more
    CompressorFailed, // the compressor could not start or failed
    Stopped,          // the package failed while this file was compressed
};

struct PackEntry {
    EntryKind kind;
    std::string entryName; // the archive name (a folder's with its "/")
    std::string diskPath;  // files and unlistable folders; a stop's path
    PackStop stop = PackStop::WalkFailed;
    // Compressed bytes not yet written; `streaming` once they would pass HELD_ENTRY_LIMIT.
    std::vector<std::uint8_t> held;
    bool streaming = false;
    bool compressed = false;
    bool writeFailed = false;
    bool readsAsEmpty = false; // length 0, yet a read gave a byte
    FileOutcome outcome = FileOutcome::Packed;
    std::uint32_t crc = 0;
    std::uint32_t length = 0;
    // Source bytes compressed so far, and how many of them the progress observer was told of.
    std::uint64_t sourceRead = 0;
    std::uint64_t sourceReported = 0;
    // Set when the writer starts a streamed entry.
    std::uint32_t localHeaderOffset = 0;
    std::uint32_t dataStart = 0;
};

enum class SinkAnswer { Taken, WriteFailed, Abandoned };

// Where a compressor's output goes.
class EntrySink {
public:
    // `sourceRead`: the source bytes compressed so far, these bytes included.
    virtual SinkAnswer take(const std::uint8_t *bytes, std::size_t size,
                            std::uint64_t sourceRead) = 0;

protected:
    ~EntrySink() = default;
};

// One zlib stream, reused (reset) from file to file, and its blocks. One thread at a time.
class Compressor {
public:
    Compressor();
    ~Compressor();
    Compressor(const Compressor &) = delete;
    Compressor &operator=(const Compressor &) = delete;

    // Opens entry.diskPath, compresses it into `sink` and closes it; sets the entry's outcome,
    // CRC-32 and length. Files with an identity in `passOver` are not read.
    void compressFile(PackEntry &entry, const std::vector<platform::FileIdentity> &passOver,
                      EntrySink &sink);

private:
    bool readyStream();
    void endStream(bool report);
    int deflateSource(platform::SourceFile *source, PackEntry &entry, EntrySink &sink,
                      SinkAnswer &answer, bool &readFailed);
    std::uint64_t bytesRead_ = 0;

    z_stream stream_{};
    bool started_ = false;
    bool used_ = false;
    std::uint32_t crcTable_[256]{};
    unsigned char input_[DEFLATE_CHUNK_SIZE]{};
    unsigned char output_[DEFLATE_CHUNK_SIZE]{};
};

} // namespace tarn
