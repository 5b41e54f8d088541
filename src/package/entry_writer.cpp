// Entries as they go into the package: the local header, the compressed data, the CRC-32 and
// sizes, the central record.
#include "package/entry_writer.h"

#include <cstdio>

#include "common/progress.h"

namespace tarn {

namespace {

// Stands in a streamed entry's local header until finishStreamedFileEntry rewrites it; a held
// entry overwrites it before its header is written.
constexpr std::uint32_t CRC_PLACEHOLDER = 0xFFFFFFFFu;
constexpr std::uint16_t METHOD_DEFLATE = 8;

// Held and streamed entries both start from this header; the sizes keep their initial values until
// the caller knows them.
LocalHeader fileHeader(const PackEntry &entry) {
    LocalHeader header{};
    header.signature = LOCAL_HEADER_SIGNATURE;
    header.compression = METHOD_DEFLATE;
    header.crc32 = CRC_PLACEHOLDER;
    header.nameLength = static_cast<std::uint16_t>(entry.entryName.size());
    return header;
}

// Whether the package goes on with this file: one that could not be packed fails the package and
// is reported to the observer.
bool fileGoesIn(PackageOutput &out, const PackEntry &entry) {
    // A packed file still stays out when the package has already failed.
    if (entry.outcome == FileOutcome::Packed) {
        return !out.failed;
    }
    // Set before the observer is looked up, so the package fails even when nobody is listening.
    out.failed = true;
    ProgressObserver *observer = progressObserver();
    if (observer == nullptr) {
        return false;
    }
    if (entry.outcome == FileOutcome::Unreadable) {
        observer->unreadableFile(entry.diskPath.c_str());
    } else if (entry.outcome == FileOutcome::TooLarge) {
        observer->packStopped(PackStop::SourceTooLarge, entry.diskPath.c_str());
    }
    return false;
}

// The package position must be at the end of the entry's data, because the compressed size is
// measured from it: data from 1000 to 1450 gives 450.
void recordFile(PackageOutput &out, LocalHeader header, const PackEntry &entry,
                std::uint32_t dataStart) {
    header.crc32 = entry.crc;
    header.compressedSize = packagePosition(out) - dataStart;
    header.uncompressedSize = entry.length;
    recordCentralEntry(out, header, entry.entryName.c_str(), entry.localHeaderOffset);
    // A file whose central record failed is neither counted nor announced as packed.
    if (out.failed) {
        return;
    }
    ++out.fileCount;
    if (ProgressObserver *observer = progressObserver()) {
        observer->packedFile(entry.entryName.c_str(), entry.length);
    }
}

} // namespace

void writeEntryWithoutData(PackageOutput &out, const PackEntry &entry) {
    ProgressObserver *observer = progressObserver();
    if (entry.kind == EntryKind::UnlistableFolder) {
        if (observer != nullptr) {
            observer->unlistableFolder(entry.diskPath.c_str());
        }
        // An unlistable folder adds nothing to the package and does not fail it, unlike a stop.
        return;
    }
    if (entry.kind == EntryKind::Stop) {
        out.failed = true;
        if (observer != nullptr) {
            observer->packStopped(entry.stop, entry.diskPath.c_str());
        }
        return;
    }
    // Taken before the header is written, since the central record must point at the header's
    // start.
    const std::uint32_t offset = packagePosition(out);
    LocalHeader header{};
    header.signature = LOCAL_HEADER_SIGNATURE;
    header.nameLength = static_cast<std::uint16_t>(entry.entryName.size());
    writeLocalHeader(out, header, entry.entryName.c_str());
    recordCentralEntry(out, header, entry.entryName.c_str(), offset);
}

// `upTo` is a running total, while the observer gets only the increase: with 1048576 already
// reported, 3145728 passes on 2097152. Repeating a total reports nothing, so the finishing call
// can safely pass the whole length.
bool reportSourceBytes(PackageOutput &out, PackEntry &entry, std::uint64_t upTo) {
    ProgressObserver *observer = progressObserver();
    if (observer == nullptr || upTo <= entry.sourceReported) {
        return !out.failed;
    }
    const std::uint64_t bytes = upTo - entry.sourceReported;
    entry.sourceReported = upTo;
    if (!observer->readSourceBytes(bytes)) {
        out.failed = true;
    }
    return !out.failed;
}

// Says what the writer left out or packed empty, once per file.
void mentionQuirks(const PackEntry &entry) {
    ProgressObserver *observer = progressObserver();
    if (observer == nullptr) {
        return;
    }
    if (entry.outcome == FileOutcome::PassedOver) {
        observer->passedOverPackage(entry.diskPath.c_str());
    } else if (entry.readsAsEmpty) {
        observer->readsAsEmpty(entry.diskPath.c_str());
    }
}

void writeHeldFileEntry(PackageOutput &out, PackEntry &entry) {
    if (!out.failed) {
        mentionQuirks(entry);
    }
    // The order matters: a passed-over file must leave before fileGoesIn, which would fail the
    // package for any outcome but Packed.
    if (entry.outcome == FileOutcome::PassedOver || !fileGoesIn(out, entry) ||
        !reportSourceBytes(out, entry, entry.length)) {
        return;
    }
    entry.localHeaderOffset = packagePosition(out);
    LocalHeader header = fileHeader(entry);
    header.crc32 = entry.crc;
    header.compressedSize = static_cast<std::uint32_t>(entry.held.size());
    header.uncompressedSize = entry.length;
    writeLocalHeader(out, header, entry.entryName.c_str());
    const std::uint32_t dataStart = packagePosition(out);
    if (writeEntryData(out, entry.held.data(), entry.held.size())) {
        recordFile(out, header, entry, dataStart);
    }
}

// Both positions are kept in the entry because the data arrives through later writeEntryData
// calls, before finishStreamedFileEntry needs them.
void startStreamedFileEntry(PackageOutput &out, PackEntry &entry) {
    entry.localHeaderOffset = packagePosition(out);
    writeLocalHeader(out, fileHeader(entry), entry.entryName.c_str());
    entry.dataStart = packagePosition(out);
}

bool writeEntryData(PackageOutput &out, const std::uint8_t *bytes, std::size_t size) {
    // After a failure, later calls return here, so the message is printed only by the write that
    // failed.
    if (out.failed) {
        return false;
    }
    writePackageBytes(out, bytes, size);
    if (out.failed) {
        std::printf("Error. Can't file write last. \n");
        return false;
    }
    return true;
}

// entry.crc must already hold the finished CRC-32, as no final XOR is applied here. On an early
// return the placeholders stay in a package already marked failed.
void finishStreamedFileEntry(PackageOutput &out, PackEntry &entry) {
    if (!fileGoesIn(out, entry) || !reportSourceBytes(out, entry, entry.length)) {
        return;
    }
    LocalHeader header = fileHeader(entry);
    header.crc32 = entry.crc;
    // Must be read before the seek below, which moves the position back into the header.
    const std::uint32_t dataEnd = packagePosition(out);
    header.compressedSize = dataEnd - entry.dataStart;
    header.uncompressedSize = entry.length;
    seekPackage(out, entry.localHeaderOffset + LOCAL_HEADER_CRC_OFFSET);
    writeLocalHeaderSizes(out, header);
    // Without this return to the end, recordFile would measure a wrong compressed size and the
    // next entry would overwrite this one's data.
    seekPackage(out, dataEnd);
    recordFile(out, header, entry, entry.dataStart);
}

} // namespace tarn
