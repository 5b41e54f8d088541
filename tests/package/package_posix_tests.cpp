// What only a posix file system can stage on demand: devices, links, cycles, long paths and
// names in any bytes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "bridge/device_bridge.h"
#include "support/package_reader.h"

namespace tarn::test {
namespace {

class PosixPacking : public TempTree {
protected:
    std::uint32_t pack(const std::string &output) {
        return bridge.createPackage(output.c_str(), sourcePath().c_str());
    }
    DeviceBridge bridge;
};

TEST_F(PosixPacking, EveryWriteThatFallsShortFailsThePackage) {
    // Small data fails only when stdio flushes (at a seek or the close); a large incompressible
    // file fails on its full-block writes, and the final write says so.
    struct Case {
        const char *name;
        Bytes bytes;
        bool lastWriteReported;
    };
    const std::vector<Case> cases = {{"empty tree", {}, false},
                                     {"small file", textBytes(100), false},
                                     {"large file", randomBytes(200000, 9), true}};
    for (const Case &c : cases) {
        fs::remove_all(source);
        fs::create_directories(source);
        if (!c.bytes.empty()) {
            writeBytes(source / "f", c.bytes);
        }
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(pack("/dev/full"), NUBO_DEV_ERR_CREATE_PACKAGE) << c.name;
        const std::string printed = ::testing::internal::GetCapturedStdout();
        // The compressor stopped before its end, so ending it reports that too.
        const std::string expected =
            c.lastWriteReported ? "Error. Can't file write last. \nError. Deflate End. \n" : "";
        EXPECT_EQ(printed, expected) << c.name;
        struct stat info {};
        EXPECT_EQ(stat("/dev/full", &info), 0) << "a device is never removed";
    }
}

TEST_F(PosixPacking, AFileThatCannotBeOpenedFailsThePackageAndRemovesIt) {
    writeBytes(source / "good", textBytes(100));
    ASSERT_EQ(symlink("nowhere", (source / "dangling").c_str()), 0);
    EXPECT_EQ(pack(packagePath()), NUBO_DEV_ERR_CREATE_PACKAGE);
    EXPECT_FALSE(fs::exists(package));
}

TEST_F(PosixPacking, PathsOver1023BytesFailThePackage) {
    // Three folders of 250 bytes below the source; the file's disk path is the longest string
    // the walk forms, so a name one byte longer than its budget takes it to 1024 bytes.
    const std::string folder(250, 'd');
    fs::path deep = source;
    for (int i = 0; i < 3; ++i) {
        deep /= folder;
    }
    const std::size_t budget = 1023 - deep.generic_string().size() - 1;
    ASSERT_LT(budget, 256u);
    writeBytes(deep / std::string(budget, 'f'), textBytes(10));
    EXPECT_EQ(pack(packagePath()), NUBO_DEV_OK);
    writeBytes(deep / std::string(budget + 1, 'g'), textBytes(10));
    EXPECT_EQ(pack(packagePath()), NUBO_DEV_ERR_CREATE_PACKAGE);
    EXPECT_FALSE(fs::exists(package));
}

TEST_F(PosixPacking, FoldersThroughLinksAreWalkedButACycleIsEnteredOnce) {
    writeBytes(source / "a" / "f", textBytes(10));
    writeBytes(root / "elsewhere" / "g", textBytes(20));
    ASSERT_EQ(symlink("..", (source / "a" / "up").c_str()), 0);
    ASSERT_EQ(symlink("../elsewhere", (source / "linked").c_str()), 0);
    ASSERT_EQ(pack(packagePath()), NUBO_DEV_OK);
    std::vector<std::string> got = names(parsePackage(readBytes(package)));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"Application/", "Application/a/", "Application/a/f",
                                             "Application/a/up/", "Application/linked/",
                                             "Application/linked/g"}));
}

TEST_F(PosixPacking, NamesKeepTheirBytes) {
    const std::string name = "caf\xE9\x01\ttab\nline\x7F\xFF";
    writeBytes(source / name, textBytes(10));
    ASSERT_EQ(pack(packagePath()), NUBO_DEV_OK);
    EXPECT_EQ(names(parsePackage(readBytes(package))).at(1), "Application/" + name);
}

} // namespace
} // namespace tarn::test
