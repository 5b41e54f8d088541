// The package builder on the real platform layer and real files (under Wine for the DLL builds).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bridge/device_bridge.h"
#include "common/progress.h"
#include "package/crc32.h"
#include "package/pack_workers.h"
#include "platform/thread.h"
#include "support/package_fixture.h"

namespace tarn::test {
namespace {

// A ZIP local file header whose fields are zero except the signature and the name length: 30 fixed
// bytes, with 12 at offset 26 for the length of "Application/", then the name itself. The whole is
// 42 bytes, and offsets in later tests start from that size.
const Bytes ROOT_ENTRY = {0x50, 0x4B, 0x03, 0x04, 0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
                          0,    0,    0,    0,    0,   0,   0,   0,   0,   0,   0,   0,   12,  0,
                          0,    0,    'A',  'p',  'p', 'l', 'i', 'c', 'a', 't', 'i', 'o', 'n', '/'};

// Builds the same kind of header as ROOT_ENTRY for another folder. The length goes into the low
// byte at offset 26 and the high byte stays zero, so the header is right only for names of at most
// 255 bytes. The name must carry its trailing slash.
Bytes directoryHeader(const std::string &name) {
    Bytes header(30, 0);
    header[0] = 0x50;
    header[1] = 0x4B;
    header[2] = 0x03;
    header[3] = 0x04;
    header[26] = static_cast<unsigned char>(name.size());
    header.insert(header.end(), name.begin(), name.end());
    return header;
}

class Packing : public TempTree {
protected:
    // The paths are asked for at each call, so a test may point source somewhere else between two
    // packs.
    std::uint32_t pack() {
        return bridge.createPackage(packagePath().c_str(), sourcePath().c_str());
    }
    // GoogleTest makes a new fixture for each test, so what a bridge keeps can pass between packs
    // of one test but not between tests.
    DeviceBridge bridge;
};

// zlib's crc32 is the reference. The two fixed table values catch a wrong polynomial or bit order
// before any data is run through the table.
TEST(Crc32Table, MatchesTheZipChecksumOnEveryLengthAndAlignment) {
    std::uint32_t table[256]{};
    buildCrcTable(table);
    EXPECT_EQ(table[1], 0x77073096u);
    EXPECT_EQ(table[255], 0x2D02EF8Du);
    const Bytes data = randomBytes(20000, 7);
    for (const std::size_t size :
         {0u, 1u, 3u, 255u, 256u, 257u, 1000u, 4097u, 16383u, 16384u, 20000u}) {
        for (const std::size_t start : {0u, 1u, 3u}) {
            // Keeps the range inside the buffer when the start is shifted: size 20000 from start 3
            // becomes 19997.
            const std::size_t length = std::min(size, data.size() - start);
            // updateCrc works on the raw register, so the caller inverts before and after, which
            // crc32 does internally. With length 0 the two inversions cancel and give 0, as zlib
            // does.
            const std::uint32_t ours =
                updateCrc(table, 0xFFFFFFFFu, data.data() + start, length) ^ 0xFFFFFFFFu;
            EXPECT_EQ(ours, crc32(0, data.data() + start, static_cast<uInt>(length)))
                << size << "@" << start;
        }
    }
}

TEST_F(Packing, EmptySourceFolderLeavesTheRootEntryAlone) {
    // The error does not mean that nothing was written: the package file exists afterwards and
    // holds the 42 bytes of the root header.
    EXPECT_EQ(pack(), NUBO_DEV_ERR_EMPTY_PACKAGE);
    EXPECT_EQ(readBytes(package), ROOT_ENTRY);
    const PackageParse parsed = parsePackageBytes(readBytes(package));
    EXPECT_EQ(parsed.faults, std::vector<std::string>{});
    // With no end record there is no directory to list names from, so the root name is looked for
    // among the local headers.
    EXPECT_FALSE(parsed.end.has_value());
    EXPECT_EQ(names(parsed.headers), std::vector<std::string>{"Application/"});
}

TEST_F(Packing, MissingSourceOrAFileAsSourceIsEmpty) {
    source = root / "missing";
    EXPECT_EQ(pack(), NUBO_DEV_ERR_EMPTY_PACKAGE);
    EXPECT_EQ(readBytes(package), ROOT_ENTRY);
    source = root / "plain";
    writeBytes(source, textBytes(10));
    EXPECT_EQ(pack(), NUBO_DEV_ERR_EMPTY_PACKAGE);
    EXPECT_EQ(readBytes(package), ROOT_ENTRY);
}

TEST_F(Packing, OnlyEmptySubFoldersWriteTheirHeadersAndNoCentralDirectory) {
    // One child per folder makes the order certain whatever way the platform lists folders: a
    // parent's header comes before its child's. The file is 42 + (30 + 14) + (30 + 16) = 132
    // bytes.
    fs::create_directories(source / "a" / "b");
    EXPECT_EQ(pack(), NUBO_DEV_ERR_EMPTY_PACKAGE);
    Bytes expected = ROOT_ENTRY;
    for (const char *name : {"Application/a/", "Application/a/b/"}) {
        const Bytes header = directoryHeader(name);
        expected.insert(expected.end(), header.begin(), header.end());
    }
    EXPECT_EQ(readBytes(package), expected);
}

TEST_F(Packing, OneFileGivesTwoEntriesAndACentralDirectoryOf116PlusNameBytes) {
    const std::string name = "hello.txt";
    writeBytes(source / name, textBytes(3000));
    ASSERT_EQ(pack(), NUBO_DEV_OK);
    const Bytes bytes = readBytes(package);
    const PackageParse parsed = parsePackage(bytes);
    EXPECT_EQ(names(parsed), (std::vector<std::string>{"Application/", "Application/" + name}));
    const Entry &file = parsed.entries.at(1);
    ASSERT_TRUE(parsed.end.has_value());
    // The directory starts right where the last file's data ends, with no padding or data
    // descriptor between them.
    EXPECT_EQ(parsed.end->centralOffset, file.dataStart + file.compressedSize);
    // A central record is 46 bytes plus its name. Two records take 2 * 46, the root name 12 and
    // the file's "Application/" prefix another 12, which makes 116; "hello.txt" adds 9 for 125.
    EXPECT_EQ(parsed.end->centralSize, 116 + name.size());
    EXPECT_EQ(file.data, textBytes(3000));
    EXPECT_EQ(parsed.end->totalEntries, 2u);
}

// The reader is the oracle of every package test: each kind of damage must show as a fault.
TEST_F(Packing, TheReaderFindsEachKindOfDamageInAWrittenPackage) {
    writeBytes(source / "f", textBytes(3000));
    ASSERT_EQ(pack(), NUBO_DEV_OK);
    const Bytes good = readBytes(package);
    // The undamaged package must have no faults, or the cases below would pass for a reason other
    // than their damage.
    ASSERT_EQ(parsePackageBytes(good).faults, std::vector<std::string>{});
    // Counts back from the end of the file: the 22-byte end record without a comment, then the
    // central records of "Application/" (46 + 12) and "Application/f" (46 + 13).
    const std::size_t central = good.size() - 22 - (46 + 12) - (46 + 13);
    struct Case {
        const char *name;
        std::size_t at; // the byte that is changed
    };
    // Offsets in the front part skip the 42-byte root entry; 42 + 30 + 13 + 5 is the sixth byte of
    // the file's compressed data. In the directory, central + 46 + 12 is the second record, whose
    // header offset is at 42 and whose name is at 46. In the end record, 12 and 6 bytes from the
    // end are offsets 10 and 16.
    const std::vector<Case> cases = {
        {"a data byte", 42 + 30 + 13 + 5},
        {"the local CRC-32", 42 + 14},
        {"a central record's offset", central + 46 + 12 + 42},
        {"a central record's name", central + 46 + 12 + 46 + 12},
        {"the end record's entry count", good.size() - 12},
        {"the end record's directory offset", good.size() - 6},
    };
    for (const Case &c : cases) {
        Bytes damaged = good;
        // Flipping the lowest bit always changes the byte, whatever it held: the name's "f"
        // becomes "g", and the entry count 2 becomes 3.
        damaged.at(c.at) ^= 0x01;
        EXPECT_FALSE(parsePackageBytes(damaged).faults.empty()) << c.name;
    }
    const Bytes cut(good.begin(), good.end() - 1);
    EXPECT_FALSE(parsePackageBytes(cut).faults.empty()) << "a missing last byte";
}

TEST_F(Packing, EmptyFileIsTheTwoBytesOfAnEmptyFinalBlock) {
    writeBytes(source / "empty", {});
    ASSERT_EQ(pack(), NUBO_DEV_OK);
    const Bytes bytes = readBytes(package);
    // A copy, not a reference: the parse result is a temporary that is gone after this statement.
    const Entry file = parsePackage(bytes).entries.at(1);
    EXPECT_EQ(file.crc, 0u);
    EXPECT_EQ(file.compressedSize, 2u);
    EXPECT_EQ(file.uncompressedSize, 0u);
    // In deflate these are the final-block bit, the two bits for fixed Huffman codes and the seven
    // zero bits of the end-of-block code: ten bits, padded to two bytes.
    EXPECT_EQ(bytes.at(file.dataStart), 0x03);
    EXPECT_EQ(bytes.at(file.dataStart + 1), 0x00);
}

TEST_F(Packing, FilesAroundTheBlockSizeInflateToTheirBytes) {
    // 16384 ends with an empty read; 16385 finishes on a one-byte read; the random megabyte
    // compresses to many full output blocks; from 4 MiB on a file is pieces, the last one whole
    // or of one byte.
    const std::vector<std::pair<std::string, Bytes>> files = {
        {"a16383", randomBytes(16383, 1)},       {"b16384", randomBytes(16384, 2)},
        {"c16385", randomBytes(16385, 3)},       {"d32768", textBytes(32768)},
        {"e1m", randomBytes(1 << 20, 4)},        {"f3m", textBytes(3 << 20)},
        {"g4m-1", textBytes((4 << 20) - 1)},     {"h4m", textBytes(4 << 20)},
        {"i4m+1", randomBytes((4 << 20) + 1, 5)}};
    fs::create_directories(source / "one");
    for (const auto &[name, bytes] : files) {
        // One file per folder: the listing order of a folder is the platform's.
        writeBytes(source / "one" / name / name, bytes);
    }
    ASSERT_EQ(pack(), NUBO_DEV_OK);
    const PackageParse parsed = parsePackage(readBytes(package));
    std::size_t checked = 0;
    for (const Entry &entry : parsed.entries) {
        for (const auto &[name, bytes] : files) {
            if (entry.name == (fs::path("Application/one") / name / name).generic_string()) {
                EXPECT_EQ(entry.data, bytes) << name;
                ++checked;
            }
        }
    }
    // Without this count, a file missing from the package would simply never be compared.
    EXPECT_EQ(checked, files.size());
    // The root and "one/" are 2 entries; each of the nine files adds its own folder and itself, so
    // 20 in all.
    EXPECT_EQ(parsed.entries.size(), 2 + 2 * files.size());
}

TEST_F(Packing, HiddenReadOnlyAndOddlyNamedFilesArePackedUnderTheirOwnNames) {
    // Each name tempts a different mistake: "..twodots" must not be taken for the parent folder,
    // and "%s%n" must not reach a printf-style format.
    const std::vector<std::string> odd = {".hidden",     "..twodots",  "read only",
                                          "per%s%ncent", "semi;colon", "UPPER.lower"};
    for (const std::string &name : odd) {
        writeBytes(source / name, textBytes(name.size() * 100));
    }
    fs::permissions(source / "read only", fs::perms::owner_read | fs::perms::group_read);
    fs::create_directories(source / ".dotfolder");
    writeBytes(source / ".dotfolder" / "x", textBytes(5));
    ASSERT_EQ(pack(), NUBO_DEV_OK);
    const PackageParse parsed = parsePackage(readBytes(package));
    std::vector<std::string> got = names(parsed);
    std::vector<std::string> expected = {"Application/", "Application/.dotfolder/",
                                         "Application/.dotfolder/x"};
    for (const std::string &name : odd) {
        expected.push_back("Application/" + name);
    }
    // Both lists are sorted because the order within a folder is up to the platform.
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
}

TEST_F(Packing, ASecondPackageListsOnlyItsOwnEntries) {
    // An empty pack and a failed one come first on the same bridge, then two good ones. Entries
    // kept from any earlier run would show as extra names in the last package.
    EXPECT_EQ(pack(), NUBO_DEV_ERR_EMPTY_PACKAGE);
    const std::string unwritable = (root / "no" / "such" / "folder.zip").generic_string();
    EXPECT_EQ(bridge.createPackage(unwritable.c_str(), sourcePath().c_str()),
              NUBO_DEV_ERR_CREATE_PACKAGE);
    writeBytes(source / "only", textBytes(100));
    ASSERT_EQ(pack(), NUBO_DEV_OK);
    ASSERT_EQ(pack(), NUBO_DEV_OK);
    EXPECT_EQ(names(parsePackage(readBytes(package))),
              (std::vector<std::string>{"Application/", "Application/only"}));
}

TEST_F(Packing, AFailedPackageLeavesWhatWasAtThePathAndNoFileOfItsOwn) {
    writeBytes(source / "f", textBytes(100));
    ASSERT_EQ(pack(), NUBO_DEV_OK);
    const Bytes earlier = readBytes(package);
    // A source path whose search pattern cannot fit in 1023 bytes.
    const std::string longSource = sourcePath() + "/" + std::string(1020, 'x');
    // A source that is merely missing gives the empty-package error and writes a root entry; a
    // path too long to search is a failure and must not touch the earlier package.
    EXPECT_EQ(bridge.createPackage(packagePath().c_str(), longSource.c_str()),
              NUBO_DEV_ERR_CREATE_PACKAGE);
    EXPECT_EQ(readBytes(package), earlier);
    // A folder at the package path is no place for a package, and stays a folder.
    fs::create_directories(root / "folder" / "inside");
    EXPECT_EQ(
        bridge.createPackage((root / "folder").generic_string().c_str(), sourcePath().c_str()),
        NUBO_DEV_ERR_CREATE_PACKAGE);
    EXPECT_EQ(folderNames(root / "folder"), std::vector<std::string>{"inside"});
    // The full listing of the root also shows that neither failure left a temporary file behind.
    EXPECT_EQ(folderNames(root), (std::vector<std::string>{"folder", "out.zip", "src"}));
}

TEST_F(Packing, APackageInsideItsSourceDoesNotHoldItselfNorTheOneItReplaces) {
    writeBytes(source / "main.lua", textBytes(500));
    const std::string inside = (source / "sub" / "app.zip").generic_string();
    fs::create_directories(source / "sub");
    // Twice: the second run finds the first package where it writes the new one.
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(bridge.createPackage(inside.c_str(), sourcePath().c_str()), NUBO_DEV_OK);
        std::vector<std::string> got = names(parsePackage(readBytes(inside)));
        std::sort(got.begin(), got.end());
        // The folder "sub" is still listed, though the only file in it is the package itself.
        EXPECT_EQ(got, (std::vector<std::string>{"Application/", "Application/main.lua",
                                                 "Application/sub/"}))
            << run;
    }
    EXPECT_EQ(folderNames(source / "sub"), std::vector<std::string>{"app.zip"});
}

TEST_F(Packing, TrailingSeparatorInTheSourceChangesNoArchiveName) {
    writeBytes(source / "sub" / "f", textBytes(10));
    const std::string withSlash = sourcePath() + "/";
    ASSERT_EQ(bridge.createPackage(packagePath().c_str(), withSlash.c_str()), NUBO_DEV_OK);
    EXPECT_EQ(names(parsePackage(readBytes(package))),
              (std::vector<std::string>{"Application/", "Application/sub/", "Application/sub/f"}));
}

TEST_F(Packing, TwoPacksAtOnceOnOneBridgeEachWriteAWholePackage) {
    for (int i = 0; i < 30; ++i) {
        writeBytes(source / ("f" + std::to_string(i)),
                   textBytes(static_cast<std::size_t>(i) * 900));
    }
    const std::string first = (root / "first.zip").generic_string();
    const std::string second = (root / "second.zip").generic_string();
    for (int round = 0; round < 5; ++round) {
        // Written by the other thread and read only after join, so it needs no lock or atomic.
        std::uint32_t secondResult = 0;
        std::thread other(
            [&] { secondResult = bridge.createPackage(second.c_str(), sourcePath().c_str()); });
        const std::uint32_t firstResult = bridge.createPackage(first.c_str(), sourcePath().c_str());
        // The join must come before the assertions: a failing ASSERT returns from the test, and
        // destroying a thread that is still joinable ends the process.
        other.join();
        ASSERT_EQ(firstResult, NUBO_DEV_OK);
        ASSERT_EQ(secondResult, NUBO_DEV_OK);
        // Each central directory lists its own 31 entries once.
        EXPECT_EQ(parsePackage(readBytes(first)).entries.size(), 31u);
        // Both packs read the same source, so anything one run leaked into the other would show as
        // a difference. Both targets lie beside the source folder, so neither run can list the
        // other's output.
        EXPECT_EQ(readBytes(first), readBytes(second));
    }
}

class RecordingObserver : public ProgressObserver {
public:
    void packedFile(const char *entryName, std::uint64_t bytes) override {
        // The name is copied into a string, so the pointer need not outlive the call.
        files.emplace_back(entryName, bytes);
    }
    void sentBytes(std::uint64_t, std::uint64_t) override {}
    std::vector<std::pair<std::string, std::uint64_t>> files;
};

TEST_F(Packing, ReportsEachFileToTheProgressObserver) {
    writeBytes(source / "d" / "f", textBytes(1234));
    RecordingObserver observer;
    setProgressObserver(&observer);
    const std::uint32_t result = pack();
    // Cleared before any assertion can return early, as the observer is a local that would
    // otherwise stay registered after its death.
    setProgressObserver(nullptr);
    ASSERT_EQ(result, NUBO_DEV_OK);
    // The size is that of the file before compression, and the folder "d" is not reported.
    EXPECT_EQ(observer.files,
              (std::vector<std::pair<std::string, std::uint64_t>>{{"Application/d/f", 1234}}));
}

// The test command runs this under `taskset -c 0`, with TARN_TEST_ONE_PROCESSOR set.
TEST(OneProcessor, AProcessStartedOnOneProcessorPacksWithOneWorker) {
    // On a machine with more processors the expectations below hold only under the affinity limit,
    // so an ordinary run skips the test.
    if (std::getenv("TARN_TEST_ONE_PROCESSOR") == nullptr) {
        GTEST_SKIP() << "run by the test command under taskset -c 0";
    }
    // taskset limits the processors a process may use, not those installed, so the count must
    // follow the affinity mask.
    EXPECT_EQ(platform::processorCount(), 1u);
    EXPECT_EQ(packWorkers(), 1u);
    // Asking for more gives no more: each worker holds zlib's state and a piece in work.
    setPackThreads("256");
    EXPECT_EQ(packWorkers(), 1u);
    setPackThreads("");
}

} // namespace
} // namespace tarn::test
