// pack_limit SOURCE: reads every file below SOURCE in blocks of 16384 bytes, runs zlib's crc32
// over them and raw-deflates them at level 6 into a discarded buffer. Prints
// "<seconds> <compressed bytes> <files> <crc xor>". One compressor is reset for each file, so
// no per-file allocation is counted either.
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

constexpr std::size_t CHUNK = 16384;

std::uint64_t deflateFile(const std::filesystem::path &path, z_stream &stream,
                          std::uint32_t &crcSum) {
    std::FILE *file = std::fopen(path.string().c_str(), "rb");
    if (file == nullptr) {
        return 0;
    }
    static unsigned char input[CHUNK];
    static unsigned char output[CHUNK];
    deflateReset(&stream);
    uLong crc = crc32(0, nullptr, 0);
    std::uint64_t written = 0;
    int flush = Z_NO_FLUSH;
    do {
        const std::size_t count = std::fread(input, 1, CHUNK, file);
        crc = crc32(crc, input, static_cast<uInt>(count));
        flush = count < CHUNK ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = input;
        stream.avail_in = static_cast<uInt>(count);
        do {
            stream.next_out = output;
            stream.avail_out = CHUNK;
            deflate(&stream, flush);
            written += CHUNK - stream.avail_out;
        } while (stream.avail_out == 0);
    } while (flush != Z_FINISH);
    std::fclose(file);
    crcSum ^= static_cast<std::uint32_t>(crc);
    return written;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pack_limit SOURCE\n");
        return 2;
    }
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t compressed = 0;
    std::uint64_t files = 0;
    std::uint32_t crcSum = 0;
    for (const auto &item : std::filesystem::recursive_directory_iterator(argv[1])) {
        if (item.is_regular_file()) {
            compressed += deflateFile(item.path(), stream, crcSum);
            ++files;
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    deflateEnd(&stream);
    std::printf("%.3f %llu %llu %08lx\n", elapsed.count(),
                static_cast<unsigned long long>(compressed), static_cast<unsigned long long>(files),
                static_cast<unsigned long>(crcSum));
    return 0;
}
