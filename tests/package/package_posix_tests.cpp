// What only a posix file system can stage on demand: devices, links, cycles, long paths and
// names in any bytes.
#include <gtest/gtest.h>

#include <csignal>

#include <sys/resource.h>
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

// Writes past `bytes` fail (EFBIG) while it lives, as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    rlimit saved_{};
    void (*previousHandler_)(int);
};

TEST_F(PosixPacking, EveryWriteThatFallsShortFailsThePackageAndKeepsTheEarlierOne) {
    // Small data fails only when stdio flushes (at the close); larger data fails on its own
    // writes, which say so: a file compressed whole and a file of pieces.
    struct Case {
        const char *name;
        Bytes bytes;
        const char *printed;
    };
    const std::vector<Case> cases = {
        {"empty tree", {}, ""},
        {"small file", textBytes(100), ""},
        {"held file", randomBytes(200000, 9), "Error. Can't file write last. \n"},
        {"file of pieces", randomBytes(5000000, 9), "Error. Can't file write last. \n"}};
    const Bytes earlier = textBytes(50000);
    for (const Case &c : cases) {
        fs::remove_all(source);
        fs::create_directories(source);
        if (!c.bytes.empty()) {
            writeBytes(source / "f", c.bytes);
        }
        writeBytes(package, earlier);
        ::testing::internal::CaptureStdout();
        std::uint32_t result = 0;
        {
            const FileSizeLimit limit(40);
            result = pack(packagePath());
        }
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, NUBO_DEV_ERR_CREATE_PACKAGE) << c.name;
        EXPECT_EQ(printed, c.printed) << c.name;
        EXPECT_EQ(readBytes(package), earlier) << c.name;
        EXPECT_EQ(folderNames(root), (std::vector<std::string>{"out.zip", "src"})) << c.name;
    }
}

TEST_F(PosixPacking, APathThatHoldsNoFileIsNeverReplaced) {
    writeBytes(source / "f", textBytes(100));
    ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("nowhere/at/all", (root / "dangling").c_str()), 0);
    for (const std::string &path :
         {std::string("/dev/full"), (root / "fifo").string(), (root / "dangling").string()}) {
        EXPECT_EQ(pack(path), NUBO_DEV_ERR_CREATE_PACKAGE) << path;
    }
    struct stat info {};
    EXPECT_EQ(stat("/dev/full", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode)) << "a device is never replaced";
    EXPECT_EQ(folderNames(root), (std::vector<std::string>{"dangling", "fifo", "src"}));
}

TEST_F(PosixPacking, ALinkAtThePackagePathKeepsLeadingToThePackage) {
    writeBytes(source / "f", textBytes(100));
    writeBytes(package, textBytes(10));
    ASSERT_EQ(symlink("out.zip", (root / "link.zip").c_str()), 0);
    ASSERT_EQ(pack((root / "link.zip").string()), NUBO_DEV_OK);
    EXPECT_TRUE(fs::is_symlink(root / "link.zip"));
    EXPECT_EQ(names(parsePackage(readBytes(package))).size(), 2u);
}

TEST_F(PosixPacking, APipeOrDeviceInTheTreeFailsThePackageAtOnce) {
    // Opening either would otherwise wait for a writer or never end.
    writeBytes(source / "f", textBytes(100));
    ASSERT_EQ(mkfifo((source / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(pack(packagePath()), NUBO_DEV_ERR_CREATE_PACKAGE);
    fs::remove(source / "pipe");
    ASSERT_EQ(symlink("/dev/zero", (source / "zero").c_str()), 0);
    EXPECT_EQ(pack(packagePath()), NUBO_DEV_ERR_CREATE_PACKAGE);
    EXPECT_EQ(folderNames(root), std::vector<std::string>{"src"});
}

TEST_F(PosixPacking, AFileThatCannotBeOpenedFailsThePackageAndRemovesIt) {
    writeBytes(source / "good", textBytes(100));
    ASSERT_EQ(symlink("nowhere", (source / "dangling").c_str()), 0);
    EXPECT_EQ(pack(packagePath()), NUBO_DEV_ERR_CREATE_PACKAGE);
    EXPECT_EQ(folderNames(root), std::vector<std::string>{"src"});
}

TEST_F(PosixPacking, ASourceOf2GiBFailsThePackageBeforeItIsRead) {
    writeBytes(source / "f", textBytes(100));
    writeBytes(package, textBytes(10));
    // Sparse: 2^31 bytes that take no room and are never read.
    writeBytes(source / "huge", {});
    fs::resize_file(source / "huge", std::uintmax_t{1} << 31);
    EXPECT_EQ(pack(packagePath()), NUBO_DEV_ERR_CREATE_PACKAGE);
    EXPECT_EQ(readBytes(package), textBytes(10));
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
    const Bytes earlier = readBytes(package);
    writeBytes(deep / std::string(budget + 1, 'g'), textBytes(10));
    EXPECT_EQ(pack(packagePath()), NUBO_DEV_ERR_CREATE_PACKAGE);
    EXPECT_EQ(readBytes(package), earlier);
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
