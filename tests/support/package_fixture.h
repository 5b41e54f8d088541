// Test helpers for packing: temp trees, file bytes, and the package reader's parse with its faults
// reported at the caller's test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/environment.h"
#include "support/package_reader.h"

namespace tarn::test {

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

// Parses a complete package: every fault, and a missing end record, fails the caller's test.
inline PackageParse parsePackage(const Bytes &bytes) {
    PackageParse parse = parsePackageBytes(bytes);
    EXPECT_EQ(parse.faults, std::vector<std::string>{});
    EXPECT_TRUE(parse.end.has_value()) << "no end record in the last 22 bytes";
    return parse;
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

// Sets TARN_PACK_THREADS (see setVariable).
inline void setPackThreads(const std::string &text) {
    setVariable("TARN_PACK_THREADS", text);
}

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
