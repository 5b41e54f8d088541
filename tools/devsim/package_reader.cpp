/*
 * Reads a ZIP package held in memory and returns its entries unpacked, or nothing as soon as one
 * part of it does not hold up. The end record is searched from the back and gives the entry count
 * and the place of the central directory; each central record there leads to a local header and
 * the data behind it. Offsets and sizes come from the package itself, so they are checked against
 * the buffer before use.
 */
#include "package_reader.h"

#include <zlib.h>

#include <cstddef>
#include <string_view>

namespace tarn::devsim {

namespace {

constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::size_t LOCAL_SIZE = 30;
constexpr std::size_t CENTRAL_SIZE = 46;
constexpr std::size_t END_SIZE = 22;
constexpr std::size_t MAX_COMMENT = 0xFFFF;
constexpr std::uint16_t METHOD_STORED = 0;
constexpr std::uint16_t METHOD_DEFLATE = 8;
constexpr std::uint16_t FLAG_ENCRYPTED = 1;
constexpr std::size_t MAX_RATIO = 1100;
constexpr std::string_view ROOT = "Application/";

// A view of the package that reads little-endian numbers. The reads are not checked, so has() or
// an equal size test must come first. It keeps a reference, so the vector must outlive it.
class Bytes {
public:
    explicit Bytes(const std::vector<std::uint8_t> &bytes) : bytes_(bytes) {}
    bool has(std::size_t offset, std::size_t size) const {
        // Subtracts instead of adding offset and size, as the sum could wrap around and pass.
        return offset <= bytes_.size() && size <= bytes_.size() - offset;
    }
    std::uint16_t u16(std::size_t offset) const {
        return static_cast<std::uint16_t>(bytes_[offset] | bytes_[offset + 1] << 8U);
    }
    std::uint32_t u32(std::size_t offset) const {
        return static_cast<std::uint32_t>(u16(offset)) | static_cast<std::uint32_t>(u16(offset + 2))
                                                             << 16U;
    }
    const std::uint8_t *at(std::size_t offset) const { return bytes_.data() + offset; }
    std::size_t size() const { return bytes_.size(); }

private:
    const std::vector<std::uint8_t> &bytes_;
};

// A comment of up to 65535 bytes may follow the end record, so its place is not fixed. The search
// goes from the last possible offset towards the front: in 100 bytes it starts at 78. An offset it
// returns has a whole record of 22 bytes behind it.
std::optional<std::size_t> findEndRecord(const Bytes &zip) {
    if (zip.size() < END_SIZE) {
        return std::nullopt;
    }
    const std::size_t last = zip.size() - END_SIZE;
    const std::size_t first = last > MAX_COMMENT ? last - MAX_COMMENT : 0;
    // Tests before it decrements, so `first` itself is still tried and an unsigned offset of 0
    // ends the loop instead of wrapping.
    for (std::size_t offset = last + 1; offset-- > first;) {
        if (zip.u32(offset) == END_SIGNATURE) {
            return offset;
        }
    }
    return std::nullopt;
}

// Under the root, and no step that climbs out of it or is absolute.
bool nameIsInside(std::string_view name) {
    if (name.substr(0, ROOT.size()) != ROOT || name.find('\\') != std::string_view::npos) {
        return false;
    }
    std::string_view rest = name.substr(ROOT.size());
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view step = rest.substr(0, slash);
        // An empty step followed by a slash, as in "Application//x", is refused. One trailing
        // slash, as in "Application/dir/", passes because the rest is then empty.
        if (step == ".." || step == "." || (step.empty() && slash != std::string_view::npos)) {
            return false;
        }
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    return true;
}

bool inflateRaw(const std::uint8_t *in, std::size_t inSize, std::string &out) {
    z_stream stream{};
    // Negative window bits select raw deflate without a zlib header, which is how ZIP stores it.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
        return false;
    }
    stream.next_in = const_cast<Bytef *>(in);
    stream.avail_in = static_cast<uInt>(inSize);
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&stream, Z_FINISH);
    // The stream must end and fill `out` exactly; data shorter or longer than the declared size
    // fails.
    const bool whole = status == Z_STREAM_END && stream.avail_out == 0;
    inflateEnd(&stream);
    return whole;
}

// The size limit is tested before memory is taken for the result: 10 packed bytes may claim at
// most 12100.
bool readData(const Bytes &zip, std::size_t offset, std::uint16_t method, std::uint32_t packed,
              std::uint32_t size, std::string &data) {
    // Deflate cannot expand data more than about 1032 times; a larger claim is a lie.
    if (!zip.has(offset, packed) || size > std::size_t{packed} * MAX_RATIO + MAX_RATIO) {
        return false;
    }
    data.assign(size, '\0');
    if (method == METHOD_STORED) {
        if (packed != size) {
            return false;
        }
        data.assign(reinterpret_cast<const char *>(zip.at(offset)), size);
        return true;
    }
    return method == METHOD_DEFLATE && inflateRaw(zip.at(offset), packed, data);
}

// One central record at `offset`; moves `offset` past it.
std::optional<PackageEntry> readEntry(const Bytes &zip, std::size_t &offset) {
    if (!zip.has(offset, CENTRAL_SIZE) || zip.u32(offset) != CENTRAL_SIGNATURE) {
        return std::nullopt;
    }
    const std::uint16_t flags = zip.u16(offset + 8);
    const std::uint16_t method = zip.u16(offset + 10);
    const std::uint32_t crc = zip.u32(offset + 16);
    const std::uint32_t packed = zip.u32(offset + 20);
    const std::uint32_t size = zip.u32(offset + 24);
    const std::size_t nameLength = zip.u16(offset + 28);
    // Lengths of the extra field and the comment, which are skipped.
    const std::size_t skip = std::size_t{zip.u16(offset + 30)} + zip.u16(offset + 32);
    const std::size_t local = zip.u32(offset + 42);
    if (!zip.has(offset + CENTRAL_SIZE, nameLength + skip) || (flags & FLAG_ENCRYPTED) != 0) {
        return std::nullopt;
    }
    PackageEntry entry;
    entry.name.assign(reinterpret_cast<const char *>(zip.at(offset + CENTRAL_SIZE)), nameLength);
    offset += CENTRAL_SIZE + nameLength + skip;
    if (!nameIsInside(entry.name) || !zip.has(local, LOCAL_SIZE) ||
        zip.u32(local) != LOCAL_SIGNATURE) {
        return std::nullopt;
    }
    // The local header has its own name and extra lengths, which may differ from the central ones,
    // so the data's start is worked out from them. The packed and full sizes come from the central
    // record. readData checks the resulting range.
    const std::size_t dataAt = local + LOCAL_SIZE + zip.u16(local + 26) + zip.u16(local + 28);
    if (!readData(zip, dataAt, method, packed, size, entry.data)) {
        return std::nullopt;
    }
    const auto actual =
        static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef *>(entry.data.data()),
                                         static_cast<uInt>(entry.data.size())));
    if (actual != crc) {
        return std::nullopt;
    }
    return entry;
}

} // namespace

std::optional<std::vector<PackageEntry>> readPackage(const std::vector<std::uint8_t> &bytes) {
    const Bytes zip(bytes);
    const std::optional<std::size_t> end = findEndRecord(zip);
    if (!end) {
        return std::nullopt;
    }
    const std::uint16_t count = zip.u16(*end + 10);
    std::size_t offset = zip.u32(*end + 16);
    // A package without entries counts as unreadable.
    if (count == 0) {
        return std::nullopt;
    }
    std::vector<PackageEntry> entries;
    // readEntry moves offset to the next central record. One bad entry drops the whole package, so
    // a caller does not get part of one.
    for (std::uint16_t index = 0; index < count; ++index) {
        std::optional<PackageEntry> entry = readEntry(zip, offset);
        if (!entry) {
            return std::nullopt;
        }
        entries.push_back(std::move(*entry));
    }
    return entries;
}

} // namespace tarn::devsim
