// A source file as a raw deflate stream with its CRC-32, whole or piece by piece.
#include "package/compressor.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "package/crc32.h"
#include "package/package_output.h"
#include "platform/deflate_start.h"

namespace tarn {

namespace {

constexpr int RAW_DEFLATE_WINDOW_BITS = -15;
constexpr int DEFAULT_MEM_LEVEL = 8;
// Three bits of block header, the padding to a byte and the stored block's four length bytes.
constexpr std::size_t SYNC_FLUSH_MARK_SIZE = 6;

bool isPassedOver(const std::vector<platform::FileIdentity> &passOver,
                  platform::SourceFile *source) {
    return std::any_of(passOver.begin(), passOver.end(), [source](const auto &identity) {
        return platform::isSourceFile(source, identity);
    });
}

} // namespace

std::size_t deflatedSizeBound(std::size_t size) {
    // zlib's bound for its default parameters, ours; a sync flush adds an empty stored block.
    return compressBound(static_cast<uLong>(size)) + SYNC_FLUSH_MARK_SIZE;
}

bool closeUnchanged(platform::SourceFile *source, std::uint64_t length) {
    // A file that grew while it was read would not match its recorded size either.
    std::uint64_t lengthNow = 0;
    const bool unchanged = platform::currentSourceLength(source, lengthNow) && lengthNow == length;
    platform::closeSourceFile(source);
    return unchanged;
}

// The table is built once per compressor rather than once per file: the same 256 entries, without
// a per-file cost that shows on trees of small files.
Compressor::Compressor() {
    buildCrcTable(crcTable_);
}

Compressor::~Compressor() {
    if (started_) {
        deflateEnd(&stream_);
    }
}

// A reset stream compresses exactly as a new one, without the new one's allocations.
bool Compressor::readyStream() {
    if (started_) {
        return !used_ || deflateReset(&stream_) == Z_OK;
    }
    stream_ = z_stream{};
    started_ =
        platform::startDeflate(stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, RAW_DEFLATE_WINDOW_BITS,
                               DEFAULT_MEM_LEVEL, Z_DEFAULT_STRATEGY) == Z_OK;
    used_ = false;
    return started_;
}

// Ends a stream that stopped before its end; the next file starts a new one.
void Compressor::endStream(bool report) {
    if (deflateEnd(&stream_) != Z_OK && report) {
        std::printf("Error. Deflate End. \n");
    }
    started_ = false;
}

// The compression loop of a whole file: blocks read (never past the length measured at the
// open) and run through the CRC register, Z_FINISH from the first short read on, each full
// output block handed to the sink. Returns deflate's last status.
int Compressor::deflateSource(platform::SourceFile *source, PackEntry &entry, EntrySink &sink,
                              SinkAnswer &answer, bool &readFailed) {
    std::uint32_t crc = CRC_START;
    std::uint64_t bytesRead = 0;
    int flush = Z_NO_FLUSH;
    int status = Z_OK;
    stream_.avail_in = 0;
    while (status == Z_OK && answer == SinkAnswer::Taken) {
        stream_.next_out = output_;
        stream_.avail_out = DEFLATE_CHUNK_SIZE;
        while (status == Z_OK && stream_.avail_out != 0) {
            if (stream_.avail_in == 0) {
                const auto wanted = static_cast<std::size_t>(
                    std::min<std::uint64_t>(DEFLATE_CHUNK_SIZE, entry.length - bytesRead));
                const std::size_t count =
                    platform::readSourceFile(source, input_, wanted, readFailed);
                // Fewer bytes than measured: the file shrank.
                readFailed = readFailed || count < wanted;
                crc = updateCrc(crcTable_, crc, input_, count);
                bytesRead += count;
                stream_.next_in = input_;
                stream_.avail_in = static_cast<uInt>(count);
                if (count < DEFLATE_CHUNK_SIZE) {
                    flush = Z_FINISH;
                }
            }
            status = deflate(&stream_, flush);
        }
        if (status == Z_OK) {
            answer = sink.take(entry.held, output_, DEFLATE_CHUNK_SIZE);
        }
    }
    const std::size_t pending = DEFLATE_CHUNK_SIZE - stream_.avail_out;
    if (status == Z_STREAM_END && pending > 0 && answer == SinkAnswer::Taken) {
        answer = sink.take(entry.held, output_, pending);
    }
    entry.crc = crc ^ CRC_START;
    return status;
}

platform::SourceFile *Compressor::openSource(PackEntry &entry,
                                             const std::vector<platform::FileIdentity> &passOver) {
    std::uint64_t length = 0;
    platform::SourceFile *source = platform::openSourceFile(entry.diskPath.c_str(), length);
    if (source == nullptr) {
        entry.outcome = FileOutcome::Unreadable;
        return nullptr;
    }
    const bool passedOver = isPassedOver(passOver, source);
    if (passedOver || length > PACKAGE_POSITION_LIMIT) {
        entry.outcome = passedOver ? FileOutcome::PassedOver : FileOutcome::TooLarge;
        platform::closeSourceFile(source);
        return nullptr;
    }
    entry.length = static_cast<std::uint32_t>(length);
    return source;
}

void Compressor::compressWhole(PackEntry &entry, platform::SourceFile *source, EntrySink &sink) {
    if (!readyStream()) {
        entry.outcome = FileOutcome::CompressorFailed;
        platform::closeSourceFile(source);
        return;
    }
    used_ = true;
    SinkAnswer answer = SinkAnswer::Taken;
    bool readFailed = false;
    int status = Z_MEM_ERROR;
    try {
        status = deflateSource(source, entry, sink, answer, readFailed);
    } catch (const std::bad_alloc &) {
        // The sink could not hold the data: the package fails, the file is still closed.
        answer = SinkAnswer::Abandoned;
    }
    // procfs gives length 0 for files that have content: worth a word, as they are packed empty.
    if (entry.length == 0 && status == Z_STREAM_END && !readFailed) {
        unsigned char probe = 0;
        bool probeFailed = false;
        entry.readsAsEmpty = platform::readSourceFile(source, &probe, 1, probeFailed) == 1;
    }
    readFailed = !closeUnchanged(source, entry.length) || readFailed;
    if (status != Z_STREAM_END || answer != SinkAnswer::Taken) {
        // A stream the package abandoned elsewhere ends quietly.
        endStream(answer != SinkAnswer::Abandoned);
    }
    if (answer != SinkAnswer::Taken) {
        entry.outcome = FileOutcome::Stopped;
    } else if (status != Z_STREAM_END) {
        entry.outcome = FileOutcome::CompressorFailed;
    } else if (readFailed) {
        entry.outcome = FileOutcome::Unreadable;
    }
}

// Feeds `size` bytes, in blocks of DEFLATE_CHUNK_SIZE, then flushes with `finalFlush`; every
// output block goes to the sink. Returns deflate's last status: Z_OK after a sync flush,
// Z_STREAM_END after a finish.
int Compressor::deflateBytes(const std::uint8_t *bytes, std::size_t size, int finalFlush,
                             std::vector<std::uint8_t> &to, EntrySink &sink, SinkAnswer &answer) {
    std::size_t fed = 0;
    int status = Z_OK;
    stream_.avail_in = 0;
    for (;;) {
        if (stream_.avail_in == 0 && fed < size) {
            const std::size_t count = std::min(DEFLATE_CHUNK_SIZE, size - fed);
            stream_.next_in = const_cast<std::uint8_t *>(bytes + fed);
            stream_.avail_in = static_cast<uInt>(count);
            fed += count;
        }
        const int flush = fed == size ? finalFlush : Z_NO_FLUSH;
        stream_.next_out = output_;
        stream_.avail_out = DEFLATE_CHUNK_SIZE;
        status = deflate(&stream_, flush);
        const std::size_t produced = DEFLATE_CHUNK_SIZE - stream_.avail_out;
        if (status != Z_OK && status != Z_STREAM_END) {
            return status;
        }
        if (produced > 0 && (answer = sink.take(to, output_, produced)) != SinkAnswer::Taken) {
            return status;
        }
        // A sync flush is done once it ran with room to spare: nothing of it is left in zlib.
        if (status == Z_STREAM_END ||
            (flush == finalFlush && stream_.avail_in == 0 && stream_.avail_out != 0)) {
            return status;
        }
    }
}

bool Compressor::compressPiece(Piece &piece, EntrySink &sink, bool &abandoned) {
    const std::uint8_t *data = piece.input.data() + piece.dictionarySize;
    const std::size_t size = piece.input.size() - piece.dictionarySize;
    piece.crc = updateCrc(crcTable_, 0, data, size);
    if (!readyStream()) {
        return false;
    }
    used_ = true;
    if (piece.dictionarySize > 0 &&
        deflateSetDictionary(&stream_, piece.input.data(),
                             static_cast<uInt>(piece.dictionarySize)) != Z_OK) {
        endStream(true);
        return false;
    }
    SinkAnswer answer = SinkAnswer::Taken;
    const int finalFlush = piece.last ? Z_FINISH : Z_SYNC_FLUSH;
    int status = Z_MEM_ERROR;
    try {
        status = deflateBytes(data, size, finalFlush, piece.output, sink, answer);
    } catch (const std::bad_alloc &) {
        answer = SinkAnswer::Abandoned;
    }
    abandoned = answer != SinkAnswer::Taken;
    const bool done = answer == SinkAnswer::Taken && status == (piece.last ? Z_STREAM_END : Z_OK);
    if (!done) {
        endStream(!abandoned);
    }
    return done;
}

} // namespace tarn
