// What only a posix file system can stage on demand: devices, links, cycles, long paths and
// names in any bytes.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <iterator>

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bridge/device_bridge.h"
#include "common/progress.h"
#include "package/pack_workers.h"
#include "platform/posix/cpu_limit.h"
#include "platform/thread.h"
#include "support/package_fixture.h"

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

// What the pack told the observer, and what lay beside the package while it was written.
class Witness final : public ProgressObserver {
public:
    explicit Witness(fs::path folder) : folder_(std::move(folder)) { setProgressObserver(this); }
    ~Witness() { setProgressObserver(nullptr); }
    Witness(const Witness &) = delete;
    Witness &operator=(const Witness &) = delete;

    void packedFile(const char *, std::uint64_t) override { seenBeside = folderNames(folder_); }
    void sentBytes(std::uint64_t, std::uint64_t) override {}
    void packStopped(PackStop why, const char *path) override {
        reports.push_back("stop " + std::to_string(static_cast<int>(why)) + " " + path);
    }
    void passedOverPackage(const char *diskPath) override {
        reports.push_back("package " + std::string(diskPath));
    }
    void readsAsEmpty(const char *diskPath) override {
        reports.push_back("empty " + std::string(diskPath));
    }
    std::vector<std::string> reports;
    std::vector<std::string> seenBeside;

private:
    fs::path folder_;
};

// The id of a process that has just ended.
std::uint32_t endedProcess() {
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    waitpid(child, nullptr, 0);
    return static_cast<std::uint32_t>(child);
}

TEST_F(PosixPacking, ThePackageHasNoNameUntilItIsWholeAndStaleTemporariesAreRemoved) {
    // The package inside its own source, beside a temporary of a pack that was killed and one
    // of a pack that runs (pid 1): the walk packs neither, and removes the first.
    writeBytes(source / "f", textBytes(100));
    const fs::path inside = source / "app.zip";
    const std::string stale = "app.zip.tarn-" + std::to_string(endedProcess()) + "-0";
    writeBytes(source / stale, textBytes(10));
    writeBytes(source / "app.zip.tarn-1-7", textBytes(10));
    const Witness witness(source);
    ASSERT_EQ(bridge.createPackage(inside.c_str(), sourcePath().c_str()), NUBO_DEV_OK);
    EXPECT_EQ(witness.seenBeside, (std::vector<std::string>{"app.zip.tarn-1-7", "f"}));
    EXPECT_EQ(names(parsePackage(readBytes(inside))),
              (std::vector<std::string>{"Application/", "Application/f"}));
    EXPECT_EQ(folderNames(source), (std::vector<std::string>{"app.zip", "app.zip.tarn-1-7", "f"}));
    EXPECT_TRUE(witness.reports.empty());
}

TEST_F(PosixPacking, AReplacedPackageKeepsItsModeAndANewOneGetsTheUmask) {
    writeBytes(source / "f", textBytes(100));
    const mode_t saved = umask(027);
    EXPECT_EQ(pack(packagePath()), NUBO_DEV_OK);
    struct stat info {};
    ASSERT_EQ(stat(package.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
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
        EXPECT_EQ(info.st_mode & 07777, 0400u);
    }
}

TEST_F(PosixPacking, LimitsAndOddFilesAreToldToTheObserverWithTheirPaths) {
    struct Case {
        const char *name;
        std::function<void()> make;
        std::uint32_t result;
        std::function<std::string()> report;
    };
    const auto stop = [](PackStop why, const fs::path &path) {
        return "stop " + std::to_string(static_cast<int>(why)) + " " + path.generic_string();
    };
    const std::string longName(250, 'n');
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
        c.make();
        const Witness witness(root);
        EXPECT_EQ(pack(packagePath()), c.result) << c.name;
        ASSERT_EQ(witness.reports.size(), 1u) << c.name;
        const std::string expected = c.report();
        // The 65536th entry's name depends on the listing order; its kind does not.
        EXPECT_EQ(witness.reports[0].substr(0, expected.size()), expected) << c.name;
    }
}

std::size_t threadCount() {
    const fs::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// The most threads the process had while files were packed.
class ThreadCounter final : public ProgressObserver {
public:
    void packedFile(const char *, std::uint64_t) override { most = std::max(most, threadCount()); }
    void sentBytes(std::uint64_t, std::uint64_t) override {}
    std::size_t most = 0;
};

TEST_F(PosixPacking, AThreadAllowedOneProcessorPacksAloneAndAllowedTwoStartsTwoWorkers) {
    // The affinity of the calling thread, which taskset sets for a process's first thread.
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    std::vector<std::size_t> allowed;
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &saved)) {
            allowed.push_back(cpu);
        }
    }
    writeBytes(source / "big", textBytes(5 << 20));
    for (int i = 0; i < 20; ++i) {
        writeBytes(source / ("s" + std::to_string(i)), textBytes(3000));
    }
    const std::size_t before = threadCount();
    for (const std::size_t processors : {std::size_t{1}, std::size_t{2}}) {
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
        ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
        EXPECT_EQ(result, NUBO_DEV_OK);
        EXPECT_EQ(counter.most, processors == 1 ? before : before + processors) << processors;
    }
}

TEST(CgroupCpuLimit, TheSmallestQuotaOfTheProcesssCgroupAndThoseAboveIt) {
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
        fs::remove_all(root);
        fs::create_directories(root / "fs");
        for (const auto &[file, text] : c.files) {
            write(file, text);
        }
        EXPECT_EQ(platform::posix::cgroupCpuLimit((root / "self").c_str(), (root / "fs").c_str()),
                  c.limit)
            << c.name;
    }
    fs::remove_all(root);
}

} // namespace
} // namespace tarn::test
