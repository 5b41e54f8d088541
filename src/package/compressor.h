// The compressor that turns a source file into an entry's raw deflate stream, and where its output
// goes. A file's stream depends only on the file's bytes, so an entry compressed on any thread, or
// on several, is byte for byte the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <zlib.h>

#include "package/pack_entry.h"
#include "platform/file_identity.h"
#include "platform/source_file.h"

namespace tarn {

inline constexpr std::size_t DEFLATE_CHUNK_SIZE = 16384;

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

// The most `size` bytes compress to in one stream of this compressor, ended by a finish or a
// sync flush.
std::size_t deflatedSizeBound(std::size_t size);

} // namespace tarn
