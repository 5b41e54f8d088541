// What only a posix file system can stage on demand: devices, links, cycles, long paths and
// names in any bytes.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstring>
#include <functional>
#include <iterator>

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "bridge/device_bridge.h"
#include "common/progress.h"
#include "package/pack_workers.h"
#include "platform/linux/cpu_limit.h"
#include "platform/package_file.h"
#include "platform/thread.h"
#include "support/package_fixture.h"
#include "support/stdout_capture.h"

namespace tarn::test {
namespace {

// Packs through the real file system, whose listing order is not fixed, so tests with several
// entries sort the names first. The output is a parameter because many tests aim it at a link, a
// device or a path inside the source.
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
        // By default SIGXFSZ ends the process. Ignored, it leaves the write to fail with EFBIG, so
        // this has to come before the limit is lowered.
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        // Only the soft limit goes down. The hard limit stays, so the destructor can raise the
        // soft one again without privileges.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        // The limit is lifted before the handler returns, the reverse of the constructor, so no
        // write can meet the limit with the default handler in place.
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    // A copy would restore the limit and the handler a second time.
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
    // Random bytes do not compress, so the two larger files reach the disk at about full size and
    // run into the limit while being written.
    const std::vector<Case> cases = {
        {"empty tree", {}, ""},
        {"small file", textBytes(100), ""},
        {"held file", randomBytes(200000, 9), "Error. Can't file write last. \n"},
        {"file of pieces", randomBytes(5000000, 9), "Error. Can't file write last. \n"}};
    const Bytes earlier = textBytes(50000);
    for (const Case &c : cases) {
        fs::remove_all(source);
        fs::create_directories(source);
        // No bytes means no file at all, which makes the source an empty tree.
        if (!c.bytes.empty()) {
            writeBytes(source / "f", c.bytes);
        }
        writeBytes(package, earlier);
        test::StdoutCapture capture;
        std::uint32_t result = 0;
        {
            // 40 bytes do not even hold the root's local header, which takes 30 and the 12 of
            // "Application/", so the empty tree fails as well. The limit binds every file this
            // process writes, so the block ends before the output is read back and checked.
            const FileSizeLimit limit(40);
            result = pack(packagePath());
        }
        const std::string printed = capture.take();
        EXPECT_EQ(result, NUBO_DEV_ERR_CREATE_PACKAGE) << c.name;
        EXPECT_EQ(printed, c.printed) << c.name;
        EXPECT_EQ(readBytes(package), earlier) << c.name;
        EXPECT_EQ(folderNames(root), (std::vector<std::string>{"out.zip", "src"})) << c.name;
    }
}

TEST_F(PosixPacking, APathThatHoldsNoFileIsNeverReplaced) {
    writeBytes(source / "f", textBytes(100));
    // Opening a pipe for writing waits until someone reads from it. Nobody does here, so a pack
    // that simply opened its output would hang.
    ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("nowhere/at/all", (root / "dangling").c_str()), 0);
    for (const std::string &path :
         {std::string("/dev/full"), (root / "fifo").string(), (root / "dangling").string()}) {
        EXPECT_EQ(pack(path), NUBO_DEV_ERR_CREATE_PACKAGE) << path;
    }
    struct stat info {};
    EXPECT_EQ(stat("/dev/full", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode)) << "a device is never replaced";
    // The pipe and the dangling link are still there, and neither the link's target nor a
    // temporary file has appeared beside them.
    EXPECT_EQ(folderNames(root), (std::vector<std::string>{"dangling", "fifo", "src"}));
}

TEST_F(PosixPacking, ALinkAtThePackagePathKeepsLeadingToThePackage) {
    writeBytes(source / "f", textBytes(100));
    writeBytes(package, textBytes(10));
    // A relative target is resolved from the folder of the link, so this leads to the package in
    // the root.
    ASSERT_EQ(symlink("out.zip", (root / "link.zip").c_str()), 0);
    ASSERT_EQ(pack((root / "link.zip").string()), NUBO_DEV_OK);
    EXPECT_TRUE(fs::is_symlink(root / "link.zip"));
    // Read through the real path: the root folder and f have to arrive in the file the link names,
    // not in a file that took the link's place.
    EXPECT_EQ(names(parsePackage(readBytes(package))).size(), 2u);
}

TEST_F(PosixPacking, APipeOrDeviceInTheTreeFailsThePackageAtOnce) {
    // Opening either would otherwise wait for a writer or never end.
    writeBytes(source / "f", textBytes(100));
    ASSERT_EQ(mkfifo((source / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(pack(packagePath()), NUBO_DEV_ERR_CREATE_PACKAGE);
    // Taken away so that the second failure can only come from the device.
    fs::remove(source / "pipe");
    ASSERT_EQ(symlink("/dev/zero", (source / "zero").c_str()), 0);
    EXPECT_EQ(pack(packagePath()), NUBO_DEV_ERR_CREATE_PACKAGE);
    EXPECT_EQ(folderNames(root), std::vector<std::string>{"src"});
}

TEST_F(PosixPacking, AFileThatCannotBeOpenedFailsThePackageAndRemovesIt) {
    writeBytes(source / "good", textBytes(100));
    // The name is listed like any other, but opening it fails because the target does not exist.
    ASSERT_EQ(symlink("nowhere", (source / "dangling").c_str()), 0);
    EXPECT_EQ(pack(packagePath()), NUBO_DEV_ERR_CREATE_PACKAGE);
    EXPECT_EQ(folderNames(root), std::vector<std::string>{"src"});
}

TEST_F(PosixPacking, ASourceOf2GiBFailsThePackageBeforeItIsRead) {
    writeBytes(source / "f", textBytes(100));
    writeBytes(package, textBytes(10));
    // Sparse: 2^31 bytes that take no room and are never read.
    writeBytes(source / "huge", {});
    // 2147483648 bytes, one more than a signed 32-bit number holds.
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
    // What is left for the file name after the folders and one slash. With a source path of 30
    // bytes, the three folders and their slashes take it to 783, which leaves 239.
    const std::size_t budget = 1023 - deep.generic_string().size() - 1;
    // File systems commonly take names of up to 255 bytes. A very short temporary path would leave
    // a larger budget than one name can fill.
    ASSERT_LT(budget, 256u);
    writeBytes(deep / std::string(budget, 'f'), textBytes(10));
    EXPECT_EQ(pack(packagePath()), NUBO_DEV_OK);
    const Bytes earlier = readBytes(package);
    // Another file beside the first, one byte longer: its path has 1024 bytes while the first one
    // still fits.
    writeBytes(deep / std::string(budget + 1, 'g'), textBytes(10));
    EXPECT_EQ(pack(packagePath()), NUBO_DEV_ERR_CREATE_PACKAGE);
    EXPECT_EQ(readBytes(package), earlier);
}

TEST_F(PosixPacking, FoldersThroughLinksAreWalkedButACycleIsEnteredOnce) {
    writeBytes(source / "a" / "f", textBytes(10));
    writeBytes(root / "elsewhere" / "g", textBytes(20));
    // Leads from a back to the source, which is already being walked. It gets an entry as a
    // folder, but nothing below it is listed.
    ASSERT_EQ(symlink("..", (source / "a" / "up").c_str()), 0);
    // Resolved from the source, this is the folder elsewhere in the root. It lies outside the
    // source and is no ancestor, so it is walked and its file packed.
    ASSERT_EQ(symlink("../elsewhere", (source / "linked").c_str()), 0);
    ASSERT_EQ(pack(packagePath()), NUBO_DEV_OK);
    std::vector<std::string> got = names(parsePackage(readBytes(package)));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"Application/", "Application/a/", "Application/a/f",
                                             "Application/a/up/", "Application/linked/",
                                             "Application/linked/g"}));
}

TEST_F(PosixPacking, NamesKeepTheirBytes) {
    // The bytes E9 and FF do not form valid UTF-8 here, and the rest are control characters. Any
    // conversion or escaping on the way into the package would change the name.
    const std::string name = "caf\xE9\x01\ttab\nline\x7F\xFF";
    writeBytes(source / name, textBytes(10));
    ASSERT_EQ(pack(packagePath()), NUBO_DEV_OK);
    // Entry 0 is the root folder, so the only file is entry 1.
    EXPECT_EQ(names(parsePackage(readBytes(package))).at(1), "Application/" + name);
}

// What the pack told the observer, and what lay beside the package while it was written.
class Witness final : public ProgressObserver {
public:
    // Registers itself, so it has to live across the pack it watches. The destructor leaves no
    // observer at all, not the one before, so two of them must not overlap.
    explicit Witness(fs::path folder) : folder_(std::move(folder)) { setProgressObserver(this); }
    ~Witness() { setProgressObserver(nullptr); }
    Witness(const Witness &) = delete;
    Witness &operator=(const Witness &) = delete;

    // Replaced with every packed file, so it ends up holding the names seen at the last one,
    // before the package is finished.
    void packedFile(const char *, std::uint64_t) override { seenBeside = folderNames(folder_); }
    void sentBytes(std::uint64_t, std::uint64_t) override {}
    void packStopped(PackStop why, const char *path) override {
        // The reason is written as its number, so the expected texts are built with the same cast.
        reports.push_back("stop " + std::to_string(static_cast<int>(why)) + " " + path);
    }
    void passedOverPackage(const char *diskPath) override {
        reports.push_back("package " + std::string(diskPath));
    }
    void readsAsEmpty(const char *diskPath) override {
        reports.push_back("empty " + std::string(diskPath));
    }
    void keptLookalike(const char *diskPath) override {
        reports.push_back("kept " + std::string(diskPath));
    }
    std::vector<std::string> reports;
    std::vector<std::string> seenBeside;

private:
    fs::path folder_;
};

// The id of a process that has just ended.
std::uint32_t endedProcess() {
    const pid_t child = fork();
    // The child leaves with _exit, which runs no exit handlers and does not flush buffers copied
    // from the parent, so the test output is not written twice.
    if (child == 0) {
        _exit(0);
    }
    // Until it is waited for, an ended child still occupies its id. Afterwards the id names no
    // process, unless the system gives it out again.
    waitpid(child, nullptr, 0);
    return static_cast<std::uint32_t>(child);
}

// A temporary package's private folder as a pack without unnamed files makes it beside the
// package: held by this process until `held` is finished, or left by a child that ends at once.
class HeldTemporary {
public:
    HeldTemporary(const fs::path &package, const std::string &name) {
        // The target must be open before a temporary can be created beside it, and the second step
        // is left out when the first fails. A constructor returns nothing, so the test has to
        // check `made`.
        made = platform::openPackageTarget(package.c_str(), file_) == platform::Made::Yes &&
               platform::createExclusive(file_, name) == platform::Made::Yes;
    }
    // Ends the hold without completing a package. Until then the temporary belongs to a running
    // process.
    ~HeldTemporary() { platform::finishPackage(file_, false); }
    HeldTemporary(const HeldTemporary &) = delete;
    HeldTemporary &operator=(const HeldTemporary &) = delete;
    bool made = false;

private:
    platform::PackageFile file_;
};

bool abandonTemporary(const fs::path &package, const std::string &name) {
    const pid_t child = fork();
    if (child == 0) {
        platform::PackageFile file;
        // _exit runs no destructors and nothing calls finishPackage, so the temporary stays on
        // disk while the system releases whatever the process held, just as after a kill. The exit
        // code carries the result to the parent.
        _exit(platform::openPackageTarget(package.c_str(), file) == platform::Made::Yes &&
                      platform::createExclusive(file, name) == platform::Made::Yes
                  ? 0
                  : 1);
    }
    // Starts as a failure, so a wait that does not succeed cannot look like a child that ended
    // with 0.
    int status = -1;
    waitpid(child, &status, 0);
    return status == 0;
}

TEST_F(PosixPacking, OnlyAnAbandonedTemporaryOfOursIsRemovedAndNoLookalikeIsPackedOrRemoved) {
    // The package inside its own source, beside everything that has a temporary's name: the
    // walk packs none of them, and only what a killed pack left is removed.
    writeBytes(source / "f", textBytes(100));
    const fs::path inside = source / "app.zip";
    writeBytes(inside, textBytes(10));
    writeBytes(root / "sentinel", textBytes(30));
    // An id without a live process, so for most of the names below the owner being gone cannot be
    // the reason to keep them.
    const std::string ended = std::to_string(endedProcess());
    const std::vector<std::string> lookalikes = {
        "app.zip.tarn-2024-06",                              // a dated copy
        "app.zip.tarn-0-0",                                  // pid 0
        "app.zip.tarn-" + ended + "-0",                      // a file of a process that is gone
        "app.zip.tarn-1-1",                                  // a link
        "app.zip.tarn-" + ended + "-1",                      // a folder that is not ours to prove
        "app.zip.tarn-" + ended + "-2",                      // another user's file
        "app.zip.tarn-" + ended + "-3",                      // an empty private folder (no tag)
        "app.zip.tarn-" + std::to_string(getpid()) + "-900", // a live pack's
    };
    writeBytes(source / lookalikes[0], textBytes(10));
    writeBytes(source / lookalikes[1], textBytes(10));
    writeBytes(source / lookalikes[2], textBytes(10));
    // Points at a file outside the source. Following the link to remove or replace something would
    // damage the sentinel, which is compared at the end.
    ASSERT_EQ(symlink((root / "sentinel").c_str(), (source / lookalikes[3]).c_str()), 0);
    writeBytes(source / lookalikes[4] / "package", textBytes(10));
    writeBytes(source / lookalikes[5], textBytes(10));
    // Only root may give a file away. Under another user it remains a plain file of our own, which
    // has to be kept as well.
    if (geteuid() == 0) {
        ASSERT_EQ(chown((source / lookalikes[5]).c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(mkdir((source / lookalikes[6]).c_str(), 0700), 0);
    // Stays alive until the end of the test, so the pack meets a temporary whose owner is still
    // running.
    const HeldTemporary live(inside, lookalikes[7]);
    ASSERT_TRUE(live.made);
    // The only one that may disappear. It is not among the lookalikes, so it is missing from the
    // expected names below.
    ASSERT_TRUE(abandonTemporary(inside, "app.zip.tarn-" + ended + "-4"));
    // The 8 lookalikes and three more: f, app.zip and the abandoned temporary. This proves the
    // setup is complete before the pack removes anything.
    ASSERT_EQ(folderNames(source).size(), lookalikes.size() + 3);

    Witness witness(source);
    ASSERT_EQ(bridge.createPackage(inside.c_str(), sourcePath().c_str()), NUBO_DEV_OK);
    EXPECT_EQ(names(parsePackage(readBytes(inside))),
              (std::vector<std::string>{"Application/", "Application/f"}));
    std::vector<std::string> kept = lookalikes;
    kept.push_back("app.zip");
    kept.push_back("f");
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(folderNames(source), kept);
    // The same names while f was being packed: the abandoned temporary was already gone, and the
    // new package could not yet be seen under any name.
    EXPECT_EQ(witness.seenBeside, kept) << "the package had a name before it was whole";
    EXPECT_EQ(readBytes(root / "sentinel"), textBytes(30));
    std::vector<std::string> named;
    for (const std::string &name : lookalikes) {
        named.push_back("kept " + (source / name).generic_string());
    }
    std::sort(named.begin(), named.end());
    std::sort(witness.reports.begin(), witness.reports.end());
    // Each lookalike is reported exactly once and nothing else is, neither the removed temporary
    // nor the package at its own path. Both lists are sorted because the listing order is not
    // fixed.
    EXPECT_EQ(witness.reports, named);
}

TEST_F(PosixPacking, ANameIsReplacedUpToTheFileSystemsLimitLessOneSuffix) {
    // The one suffix: ".tarn-PID-N", N below 1000 here.
    writeBytes(source / "f", textBytes(100));
    // The text is the suffix without its process id, 10 characters long. With the id 12345 the
    // suffix has 15, so under a limit of 255 the longest name that can be replaced has 240.
    const std::size_t suffix = std::string(".tarn--999").size() + std::to_string(getpid()).size();
    const auto limit = static_cast<std::size_t>(pathconf(root.c_str(), _PC_NAME_MAX));
    const fs::path fits = root / std::string(limit - suffix, 'p');
    // Valid as a name by itself, but with only 2 bytes to spare for the suffix.
    const fs::path over = root / std::string(limit - 2, 'q');
    for (const fs::path &path : {fits, over}) {
        // Both files must exist already, since only replacing a package takes the suffix.
        writeBytes(path, textBytes(10));
    }
    EXPECT_EQ(pack(fits.string()), NUBO_DEV_OK);
    EXPECT_EQ(names(parsePackage(readBytes(fits))).size(), 2u);
    // Created after the successful pack, so it sees the reports of the failing one only.
    const Witness witness(root);
    EXPECT_EQ(pack(over.string()), NUBO_DEV_ERR_CREATE_PACKAGE);
    EXPECT_EQ(readBytes(over), textBytes(10));
    EXPECT_EQ(witness.reports,
              std::vector<std::string>{"stop " +
                                       std::to_string(static_cast<int>(PackStop::NameTooLong)) +
                                       " " + over.string()});
    // A new package needs no suffix at all.
    fs::remove(over);
    EXPECT_EQ(pack(over.string()), NUBO_DEV_OK);
}

TEST_F(PosixPacking, AReplacedPackageKeepsItsModeAndANewOneGetsTheUmask) {
    writeBytes(source / "f", textBytes(100));
    const mode_t saved = umask(027);
    EXPECT_EQ(pack(packagePath()), NUBO_DEV_OK);
    struct stat info {};
    ASSERT_EQ(stat(package.c_str(), &info), 0);
    // A new file asks for 0666, and the mask 027 takes write from the group and everything from
    // others, which leaves 0640.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    // The mask would strip the read bit for others from 0604, so the old mode has to be set
    // explicitly. 0400 shows that a package its owner may not write to can still be replaced.
    for (const mode_t mode : {0600u, 0604u, 0400u}) {
        ASSERT_EQ(chmod(package.c_str(), mode), 0);
        EXPECT_EQ(pack(packagePath()), NUBO_DEV_OK);
        ASSERT_EQ(stat(package.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode);
    }
    umask(saved);
    // The owner too, where the process may give it (root).
    if (geteuid() == 0) {
        ASSERT_EQ(chown(package.c_str(), 65534, 65534), 0);
        EXPECT_EQ(pack(packagePath()), NUBO_DEV_OK);
        ASSERT_EQ(stat(package.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 65534u);
        EXPECT_EQ(info.st_gid, 65534u);
        // Still the last mode of the loop: a change of owner must not cost the package its mode.
        EXPECT_EQ(info.st_mode & 07777, 0400u);
    }
}

// The access ACL as the kernel stores it: version 2, then (tag, permissions, id) entries.
Bytes accessAcl(std::initializer_list<std::array<std::uint32_t, 3>> entries) {
    Bytes acl = {2, 0, 0, 0};
    for (const auto &[tag, permissions, id] : entries) {
        // Each entry is two 32-bit words, the first with the tag in its low half and the
        // permissions in its high half, the second with the id. Both are written lowest byte
        // first: tag 1 with permissions 6 gives 01 00 06 00, and the id 65534 gives FE FF 00 00.
        for (const std::uint32_t value : {tag | (permissions << 16), id}) {
            for (int shift = 0; shift < 32; shift += 8) {
                acl.push_back(static_cast<std::uint8_t>(value >> shift));
            }
        }
    }
    return acl;
}

TEST_F(PosixPacking, AReplacedPackageKeepsItsAccessAcl) {
    // user::rw-, user:nobody:---, group::r--, mask::r--, other::r--: nobody may not read it.
    constexpr std::uint32_t UNDEFINED_ID = 0xFFFFFFFF;
    // The mode bits alone would read 0644 and let nobody in through the rights of others. Only the
    // named entry denies it, so copying just the mode would open the package to that user.
    const Bytes acl = accessAcl({{0x01, 6, UNDEFINED_ID},
                                 {0x02, 0, 65534},
                                 {0x04, 4, UNDEFINED_ID},
                                 {0x10, 4, UNDEFINED_ID},
                                 {0x20, 4, UNDEFINED_ID}});
    writeBytes(source / "f", textBytes(100));
    writeBytes(package, textBytes(10));
    if (setxattr(package.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
        GTEST_SKIP() << "no ACLs on this file system: " << std::strerror(errno);
    }
    ASSERT_EQ(pack(packagePath()), NUBO_DEV_OK);
    // 16 bytes more than expected, so a list that came back with extra entries is read whole and
    // shows up as a difference, not as a failed call.
    Bytes got(acl.size() + 16);
    const ssize_t length =
        getxattr(package.c_str(), "system.posix_acl_access", got.data(), got.size());
    // A failed call returns -1, which must not reach the resize below as a huge size.
    ASSERT_GT(length, 0);
    got.resize(static_cast<std::size_t>(length));
    EXPECT_EQ(got, acl);
    EXPECT_EQ(names(parsePackage(readBytes(package))).size(), 2u);
}

TEST_F(PosixPacking, LimitsAndOddFilesAreToldToTheObserverWithTheirPaths) {
    struct Case {
        const char *name;
        std::function<void()> make;
        std::uint32_t result;
        // Called only after the pack. Its text is compared as the start of the report, so it may
        // leave out a part that is not fixed.
        std::function<std::string()> report;
    };
    const auto stop = [](PackStop why, const fs::path &path) {
        return "stop " + std::to_string(static_cast<int>(why)) + " " + path.generic_string();
    };
    const std::string longName(250, 'n');
    // The first three cases stop the pack with a reason and a path. The last two let it succeed
    // and only tell the observer: a second name of the package itself is passed over, and a file
    // under /proc gives its size as 0 although it has content.
    const std::vector<Case> cases = {
        {"a source of 2 GiB",
         [&] {
             writeBytes(source / "huge", {});
             fs::resize_file(source / "huge", std::uintmax_t{1} << 31);
         },
         NUBO_DEV_ERR_CREATE_PACKAGE,
         [&] { return stop(PackStop::SourceTooLarge, source / "huge"); }},
        {"a path over 1023 bytes",
         [&] {
             fs::path deep = source / longName / longName / longName;
             // Four names of 250 bytes with their slashes take 1004, and the source path in front
             // carries the whole over 1023.
             writeBytes(deep / longName, textBytes(1));
         },
         NUBO_DEV_ERR_CREATE_PACKAGE,
         [&] {
             return stop(PackStop::PathTooLong, source / longName / longName / longName / longName);
         }},
        {"a 65536th entry",
         [&] {
             // 300 links to one folder of 300 folders: 90,000 entries, none to compress.
             for (int i = 0; i < 300; ++i) {
                 fs::create_directories(source / "d" / std::to_string(i));
             }
             for (int i = 0; i < 300; ++i) {
                 // Every link leads to the same folder d, but d is never its own ancestor on these
                 // paths, so it is walked again through each link.
                 fs::create_directory_symlink("d", source / ("l" + std::to_string(i)));
             }
         },
         NUBO_DEV_ERR_CREATE_PACKAGE, [] { return std::string("stop 1 Application/"); }},
        {"a hard link of the package", [&] { fs::create_hard_link(package, source / "again.zip"); },
         NUBO_DEV_OK, [&] { return "package " + (source / "again.zip").generic_string(); }},
        {"a file that reads as empty",
         [&] { fs::create_symlink("/proc/self/status", source / "status"); }, NUBO_DEV_OK,
         [&] { return "empty " + (source / "status").generic_string(); }},
    };
    for (const Case &c : cases) {
        fs::remove_all(source);
        fs::create_directories(source);
        writeBytes(source / "f", textBytes(100));
        writeBytes(package, textBytes(10));
        // Runs after the package is written, because the hard link needs an existing file to point
        // to.
        c.make();
        const Witness witness(root);
        EXPECT_EQ(pack(packagePath()), c.result) << c.name;
        // Exactly one report per case. It stops the test otherwise, since the report is read by
        // index below.
        ASSERT_EQ(witness.reports.size(), 1u) << c.name;
        const std::string expected = c.report();
        // The 65536th entry's name depends on the listing order; its kind does not.
        EXPECT_EQ(witness.reports[0].substr(0, expected.size()), expected) << c.name;
    }
}

std::size_t threadCount() {
    // The system keeps one folder per thread here, so the number of folders is the number of
    // threads, the calling one included.
    const fs::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// The most threads the process had while files were packed.
class ThreadCounter final : public ProgressObserver {
public:
    // Sampled only when a file is reported, so the tree needs enough files for the workers to be
    // seen running.
    void packedFile(const char *, std::uint64_t) override { most = std::max(most, threadCount()); }
    void sentBytes(std::uint64_t, std::uint64_t) override {}
    std::size_t most = 0;
};

TEST_F(PosixPacking, AThreadAllowedOneProcessorPacksAloneAndAllowedTwoStartsTwoWorkers) {
    // The affinity of the calling thread, which taskset sets for a process's first thread.
    cpu_set_t saved;
    // The id 0 means the calling thread. Threads it starts later inherit its affinity, so the
    // workers are confined as well.
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    std::vector<std::size_t> allowed;
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &saved)) {
            // The processors this thread may really use. Their numbers need not start at 0, for
            // instance in a container, so the test picks from this list.
            allowed.push_back(cpu);
        }
    }
    writeBytes(source / "big", textBytes(5 << 20));
    for (int i = 0; i < 20; ++i) {
        writeBytes(source / ("s" + std::to_string(i)), textBytes(3000));
    }
    // Threads that were there before the pack, so that only the growth counts as workers.
    const std::size_t before = threadCount();
    for (const std::size_t processors : {std::size_t{1}, std::size_t{2}}) {
        // A machine with a single usable processor cannot stage the second case.
        if (allowed.size() < processors) {
            continue;
        }
        cpu_set_t confined;
        CPU_ZERO(&confined);
        for (std::size_t i = 0; i < processors; ++i) {
            CPU_SET(allowed[i], &confined);
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof confined, &confined), 0);
        EXPECT_EQ(platform::processorCount(), processors);
        EXPECT_EQ(packWorkers(), processors);
        ThreadCounter counter;
        setProgressObserver(&counter);
        const std::uint32_t result = pack(packagePath());
        setProgressObserver(nullptr);
        // Put back before the checks, so the rest of the test and the tests after it are not left
        // confined.
        ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
        EXPECT_EQ(result, NUBO_DEV_OK);
        // With one processor the calling thread packs alone and the count does not grow. With two
        // it grows by 2 and not by 1, because the calling thread is not counted as a worker.
        EXPECT_EQ(counter.most, processors == 1 ? before : before + processors) << processors;
    }
}

TEST(CgroupCpuLimit, TheSmallestQuotaOfTheProcesssCgroupAndThoseAboveIt) {
    // The process id keeps test runs at the same time out of each other's folder.
    const fs::path root = fs::temp_directory_path() / ("tarn-cgroup-" + std::to_string(getpid()));
    const auto write = [&root](const std::string &file, const std::string &text) {
        fs::create_directories((root / file).parent_path());
        std::FILE *out = std::fopen((root / file).c_str(), "w");
        std::fputs(text.c_str(), out);
        std::fclose(out);
    };
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> files;
        unsigned limit;
    };
    // A limit is quota over period, rounded up: 150000 / 100000 is 1.5 and gives 2, 250000 /
    // 100000 gives 3. Where an ancestor allows 0.5, its 1 wins over the 4 of the group itself. 0
    // means no limit, whether from "max", from -1 or from missing files, and cpuset must not be
    // taken for the cpu controller.
    const std::vector<Case> cases = {
        {"v2, rounded up", {{"self", "0::/a/b\n"}, {"fs/a/b/cpu.max", "150000 100000\n"}}, 2},
        {"v2, an ancestor is smaller",
         {{"self", "0::/a/b\n"},
          {"fs/a/b/cpu.max", "400000 100000\n"},
          {"fs/a/cpu.max", "max 100000\n"},
          {"fs/cpu.max", "50000 100000\n"}},
         1},
        {"v2, no quota", {{"self", "0::/a\n"}, {"fs/a/cpu.max", "max 100000\n"}}, 0},
        {"v2, own namespace", {{"self", "0::/\n"}, {"fs/cpu.max", "300000 100000\n"}}, 3},
        {"v1",
         {{"self", "5:memory:/m\n4:cpu,cpuacct:/x\n"},
          {"fs/cpu/x/cpu.cfs_quota_us", "250000\n"},
          {"fs/cpu/x/cpu.cfs_period_us", "100000\n"}},
         3},
        {"v1, no quota",
         {{"self", "4:cpuacct,cpu:/x\n"},
          {"fs/cpu/x/cpu.cfs_quota_us", "-1\n"},
          {"fs/cpu/x/cpu.cfs_period_us", "100000\n"}},
         0},
        {"v1, another controller",
         {{"self", "3:cpuset:/x\n"}, {"fs/cpu/x/cpu.cfs_quota_us", "1\n"}},
         0},
        {"nothing to read", {}, 0},
    };
    for (const Case &c : cases) {
        // Files of the case before would otherwise still be found, most of all by the last case,
        // which has none of its own.
        fs::remove_all(root);
        fs::create_directories(root / "fs");
        for (const auto &[file, text] : c.files) {
            write(file, text);
        }
        // Both places are passed in, so the result does not depend on the limits of the machine
        // that runs the test.
        EXPECT_EQ(platform::linux_::cgroupCpuLimit((root / "self").c_str(), (root / "fs").c_str()),
                  c.limit)
            << c.name;
    }
    fs::remove_all(root);
}

} // namespace
} // namespace tarn::test
