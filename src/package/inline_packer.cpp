/*
 * Packs on the calling thread, so entries go out in the order add() gets them and no lock is
 * needed. A shorter file is compressed whole and then written; from PIECED_FILE_SIZE on, reading,
 * compressing and writing take turns, with one piece in memory at a time. Once out_.failed is set,
 * add() drops what comes.
 */
#include "package/inline_packer.h"

#include "package/crc32.h"
#include "package/entry_writer.h"
#include "package/pieces.h"

namespace tarn {

namespace {

// The compressor's output, held whole.
class InlineSink final : public EntrySink {
public:
    SinkAnswer take(std::vector<std::uint8_t> &to, const std::uint8_t *bytes,
                    std::size_t size) override {
        to.insert(to.end(), bytes, bytes + size);
        return SinkAnswer::Taken;
    }
};

} // namespace

InlinePacker::InlinePacker(PackageOutput &out)
    : out_(out), compressor_(std::make_unique<Compressor>()) {}

void InlinePacker::add(std::unique_ptr<PackEntry> entry) {
    if (out_.failed) {
        return;
    }
    if (entry->kind != EntryKind::File) {
        writeEntryWithoutData(out_, *entry);
        return;
    }
    platform::SourceFile *source = Compressor::openSource(*entry, out_.passOver);
    if (source != nullptr && entry->length >= PIECED_FILE_SIZE) {
        entry->reader.source = source;
        packPieces(*entry);
        return;
    }
    if (source != nullptr) {
        InlineSink sink;
        compressor_->compressWhole(*entry, source, sink);
    }
    writeHeldFileEntry(out_, *entry);
}

void InlinePacker::packPieces(PackEntry &entry) {
    startStreamedFileEntry(out_, entry);
    std::uint32_t crc = CRC_START;
    InlineSink sink;
    while (!out_.failed) {
        const std::unique_ptr<Piece> piece = readNextPiece(entry);
        if (!piece) {
            break;
        }
        bool abandoned = false;
        // InlineSink takes whatever it is given, so a false here is put down to the compressor and
        // `abandoned` is not looked at.
        if (!compressor_->compressPiece(*piece, sink, abandoned)) {
            entry.outcome = FileOutcome::CompressorFailed;
            break;
        }
        if (!writePiece(out_, entry, *piece, crc) || piece->last) {
            break;
        }
    }
    // Each way out of the loop leads here, so the entry begun above is also finished after a
    // failure.
    endPieceReading(entry);
    noteReadFailure(entry);
    entry.crc = crc ^ CRC_START;
    finishStreamedFileEntry(out_, entry);
}

} // namespace tarn
