// The pieces a large file is compressed in: read in order, each primed with the bytes before it,
// and written into the entry one after the other, their CRC-32 joined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "package/pack_entry.h"
#include "package/package_output.h"

namespace tarn {

// The source length at which a pieced file's piece `index` ends.
std::uint64_t pieceEnd(std::uint64_t length, std::size_t index);
// What piece `index` holds as input: its dictionary and its data.
std::size_t pieceInputSize(const PackEntry &entry, std::size_t index);
// The most a piece's compressed stream can take, so room for it can be had before it starts.
std::size_t pieceOutputRoom(const PackEntry &entry, std::size_t index);

// The entry's next piece from entry.reader, whose tail then ends with it. nullptr with
// reader.failed when the file delivered less than measured.
std::unique_ptr<Piece> readNextPiece(PackEntry &entry);
// Closes the file once no piece is read any more; reader.failed tells whether it failed or
// changed length.
void endPieceReading(PackEntry &entry);
// Makes a packed entry whose file failed Unreadable.
void noteReadFailure(PackEntry &entry);

// Writes one compressed piece, joins its CRC-32 into `crc` and tells the observer of its source
// bytes; false when the package failed.
bool writePiece(PackageOutput &out, PackEntry &entry, const Piece &piece, std::uint32_t &crc);

} // namespace tarn
