// One entry of the walk on its way into the package, and the compressor that turns a source file
// into an entry's raw deflate stream. A file's stream depends only on the file's bytes, so an
// entry compressed on any thread, or on several, is byte for byte the same.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "common/progress.h"
#include "platform/file_identity.h"
#include "platform/source_file.h"

namespace tarn {

inline constexpr std::size_t DEFLATE_CHUNK_SIZE = 16384;
// A file of this length or more is compressed as pieces of PIECE_SIZE source bytes, each its own
// deflate stream primed with the PIECE_DICTIONARY_SIZE bytes before it and ended with a sync
// flush (the last with a finish), so that the pieces joined are one raw deflate stream. The
// pieces depend on the file alone, never on the number of workers. A smaller file is one stream.
inline constexpr std::uint64_t PIECED_FILE_SIZE = std::uint64_t{4} << 20;
inline constexpr std::size_t PIECE_SIZE = std::size_t{1} << 20;
inline constexpr std::size_t PIECE_DICTIONARY_SIZE = 32768;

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

struct PackEntry;

// PIECE_SIZE source bytes of a pieced file (fewer for the last) and their compressed stream.
struct Piece {
    PackEntry *entry = nullptr;
    std::size_t index = 0;
    // The dictionary (the source bytes just before the piece; none for the first), then the data.
    std::vector<std::uint8_t> input;
    std::size_t dictionarySize = 0;
    bool last = false;
    std::uint64_t sourceEnd = 0; // source bytes up to the piece's end
    std::vector<std::uint8_t> output;
    std::uint32_t crc = 0; // the CRC register of the data alone, started from 0
    bool compressed = false;
};

struct PackEntry {
    EntryKind kind;
    std::size_t sequence = 0; // its place in the walk
    std::string entryName;    // the archive name (a folder's with its "/")
    std::string diskPath;     // files and unlistable folders; a stop's path
    PackStop stop = PackStop::WalkFailed;
    bool readsAsEmpty = false; // length 0, yet a read gave a byte
    // A file under PIECED_FILE_SIZE: its whole compressed data, once `compressed`.
    std::vector<std::uint8_t> held;
    std::atomic<bool> compressed{false};
    // A pieced file: the pieces read and not yet written, in order; `readDone` once no more come.
    std::atomic<bool> pieced{false};
    bool readDone = false;
    bool writing = false; // the writer has started it; `crc` is then the running register
    std::deque<std::unique_ptr<Piece>> pieces;
    FileOutcome outcome = FileOutcome::Packed;
    std::uint32_t crc = 0;
    std::uint32_t length = 0;
    // Source bytes written into the package so far, and how many the progress observer was told.
    std::uint64_t sourceRead = 0;
    std::uint64_t sourceReported = 0;
    // Set when the writer starts a pieced entry.
    std::uint32_t localHeaderOffset = 0;
    std::uint32_t dataStart = 0;
};

enum class SinkAnswer { Taken, Abandoned };

// Where a compressor's output goes.
class EntrySink {
public:
    // Appends the bytes to `to`; Abandoned when the package was given up meanwhile.
    virtual SinkAnswer take(std::vector<std::uint8_t> &to, const std::uint8_t *bytes,
                            std::size_t size) = 0;

protected:
    ~EntrySink() = default;
};

// One zlib stream, reused (reset) from file to file and piece to piece, and its blocks. One
// thread at a time.
class Compressor {
public:
    Compressor();
    ~Compressor();
    Compressor(const Compressor &) = delete;
    Compressor &operator=(const Compressor &) = delete;

    // Opens entry.diskPath and judges it: nullptr (the outcome set) when it is not to be
    // compressed: unopenable, passed over (an identity in `passOver`), too large. Sets the
    // entry's length otherwise.
    static platform::SourceFile *openSource(PackEntry &entry,
                                            const std::vector<platform::FileIdentity> &passOver);
    // Compresses an opened file under PIECED_FILE_SIZE into entry.held through `sink` and closes
    // it; sets the entry's outcome and CRC-32.
    void compressWhole(PackEntry &entry, platform::SourceFile *source, EntrySink &sink);
    // Compresses one piece into piece.output through `sink`, and its CRC register; false when
    // the compressor failed or the package was given up.
    bool compressPiece(Piece &piece, EntrySink &sink, bool &abandoned);

private:
    bool readyStream();
    void endStream(bool report);
    int deflateSource(platform::SourceFile *source, PackEntry &entry, EntrySink &sink,
                      SinkAnswer &answer, bool &readFailed);
    int deflateBytes(const std::uint8_t *bytes, std::size_t size, int finalFlush,
                     std::vector<std::uint8_t> &to, EntrySink &sink, SinkAnswer &answer);

    z_stream stream_{};
    bool started_ = false;
    bool used_ = false;
    std::uint32_t crcTable_[256]{};
    unsigned char input_[DEFLATE_CHUNK_SIZE]{};
    unsigned char output_[DEFLATE_CHUNK_SIZE]{};
};

// The file's length now compared with the one measured at the open; closes the file. False when
// it changed or cannot be examined.
bool closeUnchanged(platform::SourceFile *source, std::uint64_t length);

// The source length at which a pieced file's piece `index` ends.
std::uint64_t pieceEnd(std::uint64_t length, std::size_t index);

} // namespace tarn
