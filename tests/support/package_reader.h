// A strict reader of the packages we write, independent of the writer's code, for tests and
// fuzzers alike. It walks the local headers in file order, reads the central directory where the
// end record says it is, and lists every place where the bytes break the format or where the two
// disagree; the caller decides what to assert.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarn::test {

using Bytes = std::vector<unsigned char>;

// Serves for both views of a file: readHeaders fills one from each local header, readCentralRecord
// one from each central record. In the second kind dataStart and data are copied over by
// matchHeader, so they stay 0 and empty when the record points at no known header.
struct Entry {
    std::string name;
    std::uint32_t offset = 0; // of its local header
    std::uint32_t method = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t uncompressedSize = 0;
    std::size_t dataStart = 0;
    Bytes data; // inflated, for file entries
};

struct EndRecord {
    std::size_t offset = 0; // of the record itself
    std::uint32_t diskNumber = 0;
    std::uint32_t centralDirDisk = 0;
    std::uint32_t diskEntries = 0;
    std::uint32_t totalEntries = 0;
    std::uint32_t centralSize = 0;
    std::uint32_t centralOffset = 0;
    std::uint32_t commentLength = 0;
};

// Filled as far as the bytes can be read, so both lists may stop short after a fault; look at
// faults before relying on them.
struct PackageParse {
    // The local headers from the start of the file, one right after another's data.
    std::vector<Entry> headers;
    // The central directory's records in order, each with the data of the header it points at.
    std::vector<Entry> entries;
    // The last 22 bytes, when they are an end record; an empty package has none.
    std::optional<EndRecord> end;
    // Every fault found, in the order met; empty for a well-formed package.
    std::vector<std::string> faults;
};

namespace reader {

// Compares with the bytes left instead of adding, so a huge size cannot wrap round. With 100
// bytes, at 90 and size 20, it tests 20 <= 10 and refuses.
inline bool fits(const Bytes &b, std::size_t at, std::size_t size) {
    return at <= b.size() && size <= b.size() - at;
}
// Does no range check: callers establish the range with fits or a size test first. The bytes 50 4B
// give 0x4B50.
inline std::uint32_t u16(const Bytes &b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t u32(const Bytes &b, std::size_t at) {
    return u16(b, at) | (u16(b, at + 2) << 16);
}

inline constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034B50u;
inline constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014B50u;
inline constexpr std::uint32_t END_SIGNATURE = 0x06054B50u;
inline constexpr std::size_t LOCAL_SIZE = 30;
inline constexpr std::size_t CENTRAL_SIZE = 46;
inline constexpr std::size_t END_SIZE = 22;

// The raw deflate stream of exactly `size` bytes, inflated; nullopt unless it ends where the
// data ends and gives at most `expected` bytes.
inline std::optional<Bytes> inflateRaw(const unsigned char *data, std::size_t size,
                                       std::size_t expected) {
    // The zeroed struct leaves the allocator hooks null, which makes zlib use its own.
    z_stream stream{};
    // Negative window bits select raw deflate, without zlib's header and checksum; that is why
    // readData checks the CRC itself.
    if (inflateInit2(&stream, -15) != Z_OK) {
        return std::nullopt;
    }
    // The spare byte lets an overlong stream show itself: with 5 expected and 6 produced, 6 bytes
    // come back and readData's size comparison rejects them. It also keeps the buffer non-empty
    // when nothing is expected.
    Bytes out(expected + 1);
    stream.next_in = const_cast<unsigned char *>(data);
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    // All input and output room is given at once, so a single call must reach the end of the
    // stream. Input left over means bytes follow the final block within the stated compressed
    // size.
    const bool ended = inflate(&stream, Z_FINISH) == Z_STREAM_END && stream.avail_in == 0;
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return ended ? std::optional<Bytes>(out) : std::nullopt;
}

// Good for one run, since faults and entries pile up in parse_. It keeps a reference to the bytes,
// which must outlive it.
class Parser {
public:
    explicit Parser(const Bytes &bytes) : b_(bytes) {}

    PackageParse run() {
        // The headers come first because matchHeader looks central records up among them, and the
        // end record second because it says where the central directory lies.
        const std::size_t headersEnd = readHeaders();
        readEnd();
        // Without an end record the headers must reach exactly the end of the file. An empty file
        // passes, with 0 equal to 0; a caller that needs the record tests parse.end.
        if (parse_.end) {
            readCentralDirectory(headersEnd);
        } else if (headersEnd != b_.size()) {
            fault("no end record, and bytes after the last local header");
        }
        return parse_;
    }

private:
    void fault(const std::string &what) { parse_.faults.push_back(what); }
    void expectZero(std::uint32_t value, const std::string &what) {
        if (value != 0) {
            fault(what + " is " + std::to_string(value) + ", not 0");
        }
    }

    // Returns where the headers end.
    std::size_t readHeaders() {
        std::size_t at = 0;
        // Any other signature, or too few bytes for a header, ends the walk without a fault here;
        // the returned position is judged later against the file size or the central directory's
        // start.
        while (fits(b_, at, LOCAL_SIZE) && u32(b_, at) == LOCAL_SIGNATURE) {
            Entry e;
            e.offset = static_cast<std::uint32_t>(at);
            const std::uint32_t nameLength = u16(b_, at + 26);
            if (!fits(b_, at + LOCAL_SIZE, nameLength)) {
                fault("local header at " + std::to_string(at) + ": name past the end");
                return at;
            }
            e.name.assign(b_.begin() + static_cast<long>(at + LOCAL_SIZE),
                          b_.begin() + static_cast<long>(at + LOCAL_SIZE + nameLength));
            expectZero(u16(b_, at + 4), e.name + ": version needed");
            expectZero(u16(b_, at + 6), e.name + ": flags");
            // Time and date are two 16-bit fields side by side, read here as one word.
            expectZero(u32(b_, at + 10), e.name + ": time and date");
            expectZero(u16(b_, at + 28), e.name + ": extra length");
            e.method = u16(b_, at + 8);
            e.crc = u32(b_, at + 14);
            e.compressedSize = u32(b_, at + 18);
            e.uncompressedSize = u32(b_, at + 22);
            // Counts no extra field, in line with the zero length demanded above. A header at 0
            // with a 5-byte name has its data at 35; with 10 compressed bytes the next header is
            // due at 45.
            e.dataStart = at + LOCAL_SIZE + nameLength;
            if (!fits(b_, e.dataStart, e.compressedSize)) {
                fault(e.name + ": data past the end");
                return at;
            }
            // A fault in the data does not stop the walk, because the compressed size still tells
            // where the next header starts.
            readData(e);
            at = e.dataStart + e.compressedSize;
            parse_.headers.push_back(std::move(e));
        }
        return at;
    }

    void readData(Entry &e) {
        // A trailing slash marks a folder. It returns before the deflate check, as its method has
        // to be 0.
        if (!e.name.empty() && e.name.back() == '/') {
            if (e.method != 0 || e.crc != 0 || e.compressedSize != 0 || e.uncompressedSize != 0) {
                fault(e.name + ": a folder with method, CRC or sizes");
            }
            return;
        }
        if (e.method != 8) {
            fault(e.name + ": method " + std::to_string(e.method) + ", not deflate");
            return;
        }
        const std::optional<Bytes> data =
            inflateRaw(b_.data() + e.dataStart, e.compressedSize, e.uncompressedSize);
        if (!data || data->size() != e.uncompressedSize) {
            fault(e.name + ": the data is no deflate stream of the stated size");
            return;
        }
        e.data = *data;
        // For an empty file the pointer may be null; crc32 then gives 0, which is also the CRC of
        // no bytes.
        if (crc32(0, e.data.data(), static_cast<uInt>(e.data.size())) != e.crc) {
            fault(e.name + ": CRC-32 differs from the data's");
        }
    }

    void readEnd() {
        // The size test comes first, or the subtraction would wrap on a file shorter than 22
        // bytes. Absence is not reported here; run decides whether it matters.
        if (b_.size() < END_SIZE || u32(b_, b_.size() - END_SIZE) != END_SIGNATURE) {
            return;
        }
        const std::size_t at = b_.size() - END_SIZE;
        EndRecord end;
        end.offset = at;
        end.diskNumber = u16(b_, at + 4);
        end.centralDirDisk = u16(b_, at + 6);
        end.diskEntries = u16(b_, at + 8);
        end.totalEntries = u16(b_, at + 10);
        end.centralSize = u32(b_, at + 12);
        end.centralOffset = u32(b_, at + 16);
        end.commentLength = u16(b_, at + 20);
        expectZero(end.diskNumber, "end record: disk number");
        expectZero(end.centralDirDisk, "end record: central directory disk");
        expectZero(end.commentLength, "end record: comment length");
        if (end.diskEntries != end.totalEntries) {
            fault("end record: entries on this disk differ from the total");
        }
        // Widened before adding, so that with a 64-bit size_t the sum of two 32-bit fields cannot
        // wrap. An offset of 200 and a size of 102 require the end record at 302.
        if (std::size_t{end.centralOffset} + end.centralSize != at) {
            fault("end record: the central directory does not end where the end record starts");
        }
        parse_.end = end;
    }

    void readCentralDirectory(std::size_t headersEnd) {
        const EndRecord &end = *parse_.end;
        if (end.centralOffset != headersEnd) {
            fault("the central directory does not start right after the last entry");
        }
        std::size_t at = end.centralOffset;
        for (std::uint32_t index = 0; index < end.totalEntries; ++index) {
            // An unreadable record leaves the next position unknown, so reading stops and the
            // closing checks are skipped too.
            if (!readCentralRecord(at, index)) {
                return;
            }
        }
        if (at != end.offset) {
            fault("bytes between the central directory and the end record");
        }
        // Catches headers that no record lists, which the record-by-record matching cannot notice.
        if (parse_.entries.size() != parse_.headers.size()) {
            fault("the central directory lists " + std::to_string(parse_.entries.size()) +
                  " entries; the file holds " + std::to_string(parse_.headers.size()));
        }
    }

    // Reads the record at `at` and moves past it; false when it cannot be read.
    bool readCentralRecord(std::size_t &at, std::uint32_t index) {
        const std::string where = "central record " + std::to_string(index);
        if (!fits(b_, at, CENTRAL_SIZE) || u32(b_, at) != CENTRAL_SIGNATURE) {
            fault(where + ": missing");
            return false;
        }
        const std::uint32_t nameLength = u16(b_, at + 28);
        if (!fits(b_, at + CENTRAL_SIZE, nameLength)) {
            fault(where + ": name past the end");
            return false;
        }
        Entry e;
        e.name.assign(b_.begin() + static_cast<long>(at + CENTRAL_SIZE),
                      b_.begin() + static_cast<long>(at + CENTRAL_SIZE + nameLength));
        e.method = u16(b_, at + 10);
        e.crc = u32(b_, at + 16);
        e.compressedSize = u32(b_, at + 20);
        e.uncompressedSize = u32(b_, at + 24);
        e.offset = u32(b_, at + 42);
        expectZero(u16(b_, at + 4), e.name + ": version made by");
        // These bytes have no counterpart in the local header, so matchHeader cannot cover them.
        // The extra length at 30 is left to its comparison.
        for (std::size_t zero = 32; zero < 42; ++zero) {
            expectZero(b_[at + zero], e.name + ": central record byte " + std::to_string(zero));
        }
        matchHeader(at, index, e);
        // Only the name is added, since extra and comment lengths are required to be 0.
        at += CENTRAL_SIZE + nameLength;
        parse_.entries.push_back(std::move(e));
        return true;
    }

    // The record's header is the index-th, and the record repeats its bytes 4 to 29 and name.
    void matchHeader(std::size_t record, std::uint32_t index, Entry &e) {
        // Searching for the offset also guards the comparison below: a match means readHeaders
        // already found those header bytes within the file.
        const auto header =
            std::find_if(parse_.headers.begin(), parse_.headers.end(),
                         [&e](const Entry &local) { return local.offset == e.offset; });
        if (header == parse_.headers.end()) {
            fault(e.name + ": no local header at offset " + std::to_string(e.offset));
            return;
        }
        // Two records naming the same header are caught here too, as only one can have the
        // matching index.
        if (header - parse_.headers.begin() != static_cast<long>(index)) {
            fault(e.name + ": listed out of the file's order");
        }
        // Compares 26 bytes. The central record has two more bytes ahead of the shared fields, the
        // version made by, hence 6 against 4.
        if (!std::equal(b_.begin() + static_cast<long>(record) + 6,
                        b_.begin() + static_cast<long>(record) + 32,
                        b_.begin() + static_cast<long>(e.offset) + 4) ||
            header->name != e.name) {
            fault(e.name + ": the central record differs from its local header");
        }
        e.dataStart = header->dataStart;
        e.data = header->data;
    }

    const Bytes &b_;
    PackageParse parse_;
};

} // namespace reader

inline PackageParse parsePackageBytes(const Bytes &bytes) {
    return reader::Parser(bytes).run();
}

// Works on either list: parse.headers gives the names in file order, parse.entries in directory
// order.
inline std::vector<std::string> names(const std::vector<Entry> &entries) {
    std::vector<std::string> result;
    for (const Entry &e : entries) {
        result.push_back(e.name);
    }
    return result;
}

// The names the central directory lists, in its order.
inline std::vector<std::string> names(const PackageParse &parse) {
    return names(parse.entries);
}

} // namespace tarn::test
