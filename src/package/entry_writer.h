// Writing entries into the package, on the calling thread and in walk order, whichever thread
// compressed them. An entry whose compressed data is held whole gets its final header at once;
// a streamed one gets placeholders that are rewritten at its end. The bytes are the same.
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/pack_entry.h"
#include "package/package_output.h"

namespace tarn {

// A folder's entry, or the report of a folder that could not be listed.
void writeEntryWithoutData(PackageOutput &out, const PackEntry &entry);
// A compressed file whose data is all in entry.held.
void writeHeldFileEntry(PackageOutput &out, PackEntry &entry);
// The placeholder header of a file whose data will follow in pieces.
void startStreamedFileEntry(PackageOutput &out, PackEntry &entry);
// False (and the package failed) when the bytes could not be written.
bool writeEntryData(PackageOutput &out, const std::uint8_t *bytes, std::size_t size);
// Tells the progress observer of the entry's source bytes up to `upTo`; false (and the package
// failed) when it asks to stop.
bool reportSourceBytes(PackageOutput &out, PackEntry &entry, std::uint64_t upTo);
// The streamed file's CRC-32 and sizes, once compressed.
void finishStreamedFileEntry(PackageOutput &out, PackEntry &entry);

} // namespace tarn
