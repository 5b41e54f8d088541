// Test helpers: temp trees, and a strict reader of the packages we write, independent of the
// writer's code. It walks the local headers in file order, then the central directory and the end
// record, and checks that they agree byte for byte where the format says they must.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace tarn::test {

using Bytes = std::vector<unsigned char>;
namespace fs = std::filesystem;

inline Bytes readBytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeBytes(const fs::path &path, const Bytes &bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline Bytes randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (unsigned char &byte : bytes) {
        byte = static_cast<unsigned char>(generator());
    }
    return bytes;
}

inline Bytes textBytes(std::size_t size) {
    const std::string line = "the quick brown fox packs twelve dozen liquor jugs 0123456789\n";
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(line[(i * 7 + i / 61) % line.size()]);
    }
    return bytes;
}

inline std::uint32_t u16At(const Bytes &b, std::size_t at) {
    return static_cast<std::uint32_t>(b.at(at) | (b.at(at + 1) << 8));
}
inline std::uint32_t u32At(const Bytes &b, std::size_t at) {
    return u16At(b, at) | (u16At(b, at + 2) << 16);
}

inline Bytes inflateRaw(const unsigned char *data, std::size_t size, std::size_t expected) {
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, -15), Z_OK);
    Bytes out(expected + 1);
    stream.next_in = const_cast<unsigned char *>(data);
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(stream.avail_in, 0u) << "bytes after the end of the deflate stream";
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return out;
}

struct Entry {
    std::string name;
    std::uint32_t offset;
    std::uint32_t method;
    std::uint32_t crc;
    std::uint32_t compressedSize;
    std::uint32_t uncompressedSize;
    std::size_t dataStart;
    Bytes data; // inflated, for file entries
};

struct Package {
    std::vector<Entry> entries;
    std::uint32_t centralOffset = 0;
    std::uint32_t centralSize = 0;
    std::size_t endOffset = 0;
};

// Parses a complete package; every failed expectation is reported at the caller's test.
inline Package parsePackage(const Bytes &b) {
    Package package;
    std::size_t at = 0;
    while (at + 4 <= b.size() && u32At(b, at) == 0x04034B50u) {
        Entry e{};
        e.offset = static_cast<std::uint32_t>(at);
        EXPECT_EQ(u16At(b, at + 4), 0u) << "version needed";
        EXPECT_EQ(u16At(b, at + 6), 0u) << "flags";
        e.method = u16At(b, at + 8);
        EXPECT_EQ(u32At(b, at + 10), 0u) << "time and date";
        e.crc = u32At(b, at + 14);
        e.compressedSize = u32At(b, at + 18);
        e.uncompressedSize = u32At(b, at + 22);
        const std::uint32_t nameLength = u16At(b, at + 26);
        EXPECT_EQ(u16At(b, at + 28), 0u) << "extra length";
        e.name.assign(b.begin() + static_cast<long>(at) + 30,
                      b.begin() + static_cast<long>(at + 30 + nameLength));
        e.dataStart = at + 30 + nameLength;
        if (e.name.back() == '/') {
            EXPECT_EQ(e.method, 0u);
            EXPECT_EQ(e.crc, 0u);
            EXPECT_EQ(e.compressedSize, 0u);
            EXPECT_EQ(e.uncompressedSize, 0u);
        } else {
            EXPECT_EQ(e.method, 8u) << e.name;
            e.data = inflateRaw(b.data() + e.dataStart, e.compressedSize, e.uncompressedSize);
            EXPECT_EQ(e.data.size(), e.uncompressedSize) << e.name;
            EXPECT_EQ(crc32(0, e.data.data(), static_cast<uInt>(e.data.size())), e.crc) << e.name;
        }
        at = e.dataStart + e.compressedSize;
        package.entries.push_back(e);
    }
    package.centralOffset = static_cast<std::uint32_t>(at);
    for (const Entry &e : package.entries) {
        EXPECT_EQ(u32At(b, at), 0x02014B50u) << e.name;
        EXPECT_EQ(u16At(b, at + 4), 0u) << "version made by";
        // Offsets 6 to 31 repeat local header bytes 4 to 29.
        EXPECT_TRUE(std::equal(b.begin() + static_cast<long>(at) + 6,
                               b.begin() + static_cast<long>(at) + 32,
                               b.begin() + static_cast<long>(e.offset) + 4))
            << e.name;
        for (std::size_t zero = 32; zero < 42; ++zero) {
            EXPECT_EQ(b.at(at + zero), 0u) << e.name << " byte " << zero;
        }
        EXPECT_EQ(u32At(b, at + 42), e.offset) << e.name;
        EXPECT_EQ(std::string(b.begin() + static_cast<long>(at) + 46,
                              b.begin() + static_cast<long>(at + 46 + e.name.size())),
                  e.name);
        at += 46 + e.name.size();
    }
    package.centralSize = static_cast<std::uint32_t>(at - package.centralOffset);
    package.endOffset = at;
    EXPECT_EQ(b.size(), at + 22) << "the end record must be the last 22 bytes";
    if (b.size() == at + 22) {
        EXPECT_EQ(u32At(b, at), 0x06054B50u);
        EXPECT_EQ(u32At(b, at + 4), 0u) << "disk numbers";
        EXPECT_EQ(u16At(b, at + 8), package.entries.size());
        EXPECT_EQ(u16At(b, at + 10), package.entries.size());
        EXPECT_EQ(u32At(b, at + 12), package.centralSize);
        EXPECT_EQ(u32At(b, at + 16), package.centralOffset);
        EXPECT_EQ(u16At(b, at + 20), 0u);
    }
    return package;
}

inline std::vector<std::string> names(const Package &package) {
    std::vector<std::string> result;
    for (const Entry &e : package.entries) {
        result.push_back(e.name);
    }
    return result;
}

// A fresh folder under the system's temp folder, removed afterwards.
class TempTree : public ::testing::Test {
protected:
    void SetUp() override {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        root = fs::temp_directory_path() /
               ("tarn-pkg-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" +
                std::to_string(std::random_device{}()));
        fs::create_directories(root);
        source = root / "src";
        fs::create_directories(source);
        package = root / "out.zip";
    }
    void TearDown() override {
        // Windows deletes no read-only file, so whatever a test made read-only is made writable
        // first (links skipped: their targets are not the test's).
        std::error_code ignored;
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
        for (auto entry = fs::recursive_directory_iterator(
                 root, fs::directory_options::skip_permission_denied, ignored);
             entry != fs::recursive_directory_iterator(); entry.increment(ignored)) {
            if (!entry->is_symlink(ignored)) {
                fs::permissions(entry->path(), fs::perms::owner_write, fs::perm_options::add,
                                ignored);
            }
        }
        fs::remove_all(root, ignored);
    }
    std::string sourcePath() const { return source.generic_string(); }
    std::string packagePath() const { return package.generic_string(); }

    fs::path root;
    fs::path source;
    fs::path package;
};

// The names in a folder, sorted: what a pack left beside its package.
inline std::vector<std::string> folderNames(const fs::path &folder) {
    std::vector<std::string> found;
    for (const auto &item : fs::directory_iterator(folder)) {
        found.push_back(item.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace tarn::test
