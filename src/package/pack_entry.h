// One entry of the walk on its way into the package, and the pieces a large file is compressed in.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/progress.h"

namespace tarn {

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

namespace platform {
struct SourceFile;
}

// Where the reading of a pieced file stands: its open file, the bytes that prime the next piece
// and that piece's index.
struct PieceReader {
    platform::SourceFile *source = nullptr;
    std::vector<std::uint8_t> tail;
    std::size_t next = 0;
    bool failed = false; // the file delivered less than measured
};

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
    PieceReader reader;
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

} // namespace tarn
