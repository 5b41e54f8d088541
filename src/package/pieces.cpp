#include "package/pieces.h"

#include <algorithm>

#include "package/compressor.h"
#include "package/crc32.h"
#include "package/entry_writer.h"

namespace tarn {

namespace {

std::size_t pieceDataSize(std::uint64_t length, std::size_t index) {
    return static_cast<std::size_t>(pieceEnd(length, index) - index * std::uint64_t{PIECE_SIZE});
}

} // namespace

std::uint64_t pieceEnd(std::uint64_t length, std::size_t index) {
    return std::min<std::uint64_t>(length, (std::uint64_t{index} + 1) * PIECE_SIZE);
}

std::size_t pieceInputSize(const PackEntry &entry, std::size_t index) {
    return (index == 0 ? 0 : PIECE_DICTIONARY_SIZE) + pieceDataSize(entry.length, index);
}

std::size_t pieceOutputRoom(const PackEntry &entry, std::size_t index) {
    return deflatedSizeBound(pieceDataSize(entry.length, index));
}

std::unique_ptr<Piece> readNextPiece(PackEntry &entry) {
    PieceReader &reader = entry.reader;
    auto piece = std::make_unique<Piece>();
    piece->entry = &entry;
    piece->index = reader.next;
    piece->sourceEnd = pieceEnd(entry.length, reader.next);
    piece->last = piece->sourceEnd == entry.length;
    const std::size_t size = pieceDataSize(entry.length, reader.next);
    piece->dictionarySize = reader.tail.size();
    piece->input.resize(reader.tail.size() + size);
    std::copy(reader.tail.begin(), reader.tail.end(), piece->input.begin());
    const std::size_t count = platform::readSourceFile(
        reader.source, piece->input.data() + reader.tail.size(), size, reader.failed);
    if (reader.failed || count < size) {
        reader.failed = true;
        return nullptr;
    }
    reader.tail.assign(piece->input.end() - static_cast<long>(PIECE_DICTIONARY_SIZE),
                       piece->input.end());
    ++reader.next;
    return piece;
}

void endPieceReading(PackEntry &entry) {
    PieceReader &reader = entry.reader;
    reader.failed = !closeUnchanged(reader.source, entry.length) || reader.failed;
    reader.source = nullptr;
    std::vector<std::uint8_t>().swap(reader.tail);
}

void noteReadFailure(PackEntry &entry) {
    if (entry.reader.failed && entry.outcome == FileOutcome::Packed) {
        entry.outcome = FileOutcome::Unreadable;
    }
}

bool writePiece(PackageOutput &out, PackEntry &entry, const Piece &piece, std::uint32_t &crc) {
    if (!writeEntryData(out, piece.output.data(), piece.output.size())) {
        return false;
    }
    // The input may be gone: the size is the piece's place in the file.
    crc = appendCrc(crc, piece.crc, pieceDataSize(entry.length, piece.index));
    entry.sourceRead = piece.sourceEnd;
    return reportSourceBytes(out, entry, piece.sourceEnd);
}

} // namespace tarn
