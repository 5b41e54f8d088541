// The package builder against the fake platform: scripted listing orders and the failures that
// real parts cannot produce on demand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "bridge/device_bridge.h"
#include "common/progress.h"
#include "package/pack_workers.h"
#include "platform/fake/fake_platform.h"
#include "platform/thread.h"
#include "support/package_fixture.h"
#include "support/stdout_capture.h"

namespace tarn::test {
namespace {

using fake::ListedItem;

// Each test gets its own temporary tree and bridge, while the fakes are reached through free
// functions and so outlive a test. They are reset on both sides of it, so no listing or scripted
// failure reaches the next test, even when an ASSERT returns early.
class ScriptedPacking : public TempTree {
protected:
    void SetUp() override {
        TempTree::SetUp();
        fake::resetPackageFakes();
    }
    void TearDown() override {
        fake::resetPackageFakes();
        TempTree::TearDown();
    }
    std::uint32_t pack() {
        return bridge.createPackage(packagePath().c_str(), sourcePath().c_str());
    }
    // Path of an item below the source, joined with a plain slash: in("y") is the source path plus
    // "/y". Listings, failures and folder identities are scripted under this spelling.
    std::string in(const std::string &relative) const { return sourcePath() + "/" + relative; }
    // Real files x, y/z and w, listed as x, y, w in the root.
    void scriptXyzw() {
        // The 20000 bytes are one block of 16384 and a rest of 3616, which the cases that break a
        // read of x rely on.
        writeBytes(source / "x", textBytes(20000));
        writeBytes(source / "y" / "z", randomBytes(30000, 5));
        writeBytes(source / "w", textBytes(7));
        // The dot names stand between the real ones, so they have to be recognised by name and not
        // by position. With w after the folder y, a depth-first walk must write y/z before w.
        fake::setListing(sourcePath(),
                         {{".", true}, {"x", false}, {"..", true}, {"y", true}, {"w", false}});
        fake::setListing(in("y"), {{"..", true}, {"z", false}, {".", true}});
    }
    DeviceBridge bridge;
};

TEST_F(ScriptedPacking, EntriesFollowTheListingDepthFirstWithOffsetsThatPointAtTheirHeaders) {
    scriptXyzw();
    ASSERT_EQ(pack(), NUBO_DEV_OK);
    const Bytes bytes = readBytes(package);
    const PackageParse parsed = parsePackage(bytes);
    EXPECT_EQ(names(parsed),
              (std::vector<std::string>{"Application/", "Application/x", "Application/y/",
                                        "Application/y/z", "Application/w"}));
    EXPECT_EQ(parsed.entries.at(0).offset, 0u);
    // Each entry has to start where the data of the one before it ends, so neither padding nor a
    // trailing data descriptor may lie between two entries.
    for (std::size_t i = 1; i < parsed.entries.size(); ++i) {
        const Entry &before = parsed.entries[i - 1];
        EXPECT_EQ(parsed.entries[i].offset, before.dataStart + before.compressedSize);
    }
    // Entry 3 is y/z. The same size and seed give the same random bytes again, so the content
    // needs no copy kept from the setup.
    EXPECT_EQ(parsed.entries.at(3).data, randomBytes(30000, 5));
    // The end record points at the central directory, right after the last entry's data.
    ASSERT_TRUE(parsed.end.has_value());
    const Entry &last = parsed.entries.back();
    EXPECT_EQ(parsed.end->centralOffset, last.dataStart + last.compressedSize);
    EXPECT_EQ(parsed.end->centralOffset + parsed.end->centralSize, parsed.end->offset);
}

TEST_F(ScriptedPacking, OnlyWholeDotNamesAreSkippedAndAnUnlistableFolderKeepsItsEntry) {
    writeBytes(source / "f", textBytes(3));
    // Only f exists on disk and only the root has a listing. The three folders therefore cannot be
    // listed, yet each keeps its entry and the result stays OK.
    fake::setListing(sourcePath(), {{".x", true}, {"...", true}, {"locked", true}, {"f", false}});
    ASSERT_EQ(pack(), NUBO_DEV_OK);
    EXPECT_EQ(names(parsePackage(readBytes(package))),
              (std::vector<std::string>{"Application/", "Application/.x/", "Application/.../",
                                        "Application/locked/", "Application/f"}));
}

TEST_F(ScriptedPacking, SourceFailuresFailThePackageAndLeaveTheEarlierOneInPlace) {
    // The script is a plain function pointer, so its lambdas capture nothing and get the path of x
    // as an argument.
    struct Case {
        const char *name;
        void (*script)(const std::string &x);
    };
    // With x at 20000 bytes, the read failures hit the first read, the second one and the middle
    // of the first. The two resizes take x to 17000 and to 90000 bytes, so the size seen before
    // reading no longer holds.
    const std::vector<Case> cases = {
        {"cannot open", [](const std::string &x) { fake::failOpenOf(x); }},
        {"read fails at the start", [](const std::string &x) { fake::failReadOf(x, 0); }},
        {"read fails after a block", [](const std::string &x) { fake::failReadOf(x, 16384); }},
        {"read fails inside a block", [](const std::string &x) { fake::failReadOf(x, 100); }},
        {"shrinks while read",
         [](const std::string &x) { fake::resizeWhileRead(x, 16384, 17000); }},
        {"grows while read", [](const std::string &x) { fake::resizeWhileRead(x, 20000, 90000); }},
        {"deflateInit2_ fails", [](const std::string &) { fake::failDeflateInit(1); }},
    };
    for (const Case &c : cases) {
        fake::resetPackageFakes();
        scriptXyzw();
        ASSERT_EQ(pack(), NUBO_DEV_OK) << c.name;
        const Bytes earlier = readBytes(package);
        // Scripted only after the good pack, whose bytes are what the failing pack must leave
        // untouched.
        c.script(in("x"));
        EXPECT_EQ(pack(), NUBO_DEV_ERR_CREATE_PACKAGE) << c.name;
        EXPECT_EQ(readBytes(package), earlier) << c.name;
        // Any further name here would be a temporary file that the failed pack left beside the
        // package.
        EXPECT_EQ(folderNames(root), (std::vector<std::string>{"out.zip", "src"})) << c.name;
        // The next package on the same bridge is whole and lists only its own entries.
        fake::resetPackageFakes();
        scriptXyzw();
        ASSERT_EQ(pack(), NUBO_DEV_OK) << c.name;
        // Root, x, y/, y/z and w make 5. Entries kept in the bridge from the failed pack would
        // raise the count.
        EXPECT_EQ(parsePackage(readBytes(package)).entries.size(), 5u) << c.name;
    }
}

TEST_F(ScriptedPacking, NamesUpTo1023BytesFitAndLongerOnesFailThePackage) {
    // With the source "s", a folder's entry name "Application/" + name + "/" is its longest
    // string: 1010 name bytes make 1023.
    const auto packS = [this] { return bridge.createPackage(packagePath().c_str(), "s"); };
    fake::setListing("s", {{std::string(1010, 'n'), true}});
    // A tree of folders alone gives this result instead of OK, but the package is still written
    // and can be parsed.
    EXPECT_EQ(packS(), NUBO_DEV_ERR_EMPTY_PACKAGE);
    const PackageParse folders = parsePackageBytes(readBytes(package));
    EXPECT_EQ(folders.faults, std::vector<std::string>{});
    ASSERT_EQ(folders.headers.size(), 2u);
    EXPECT_EQ(folders.headers.back().name.size(), 1023u);
    // One more byte makes the entry name 1024 while the disk pattern is only 1017, so it is the
    // entry name that stops the pack.
    fake::setListing("s", {{std::string(1011, 'n'), true}});
    EXPECT_EQ(packS(), NUBO_DEV_ERR_CREATE_PACKAGE);
    EXPECT_EQ(folderNames(root), (std::vector<std::string>{"out.zip", "src"}));
    // A long source folder: its pattern "/*.*" is what no longer fits.
    const std::string longSource(1020, 's');
    // 1020 bytes and the 4 of the pattern make 1024, one too many before anything is listed.
    EXPECT_EQ(bridge.createPackage(packagePath().c_str(), longSource.c_str()),
              NUBO_DEV_ERR_CREATE_PACKAGE);
}

TEST_F(ScriptedPacking, A65536thEntryFailsThePackage) {
    writeBytes(source / "f", textBytes(3));
    // Folders need nothing on disk here: the listing alone gives them entries, so the count is
    // reached without creating 65533 of them.
    std::vector<ListedItem> items(65533, ListedItem{"", true});
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i].name = std::to_string(i);
    }
    items.push_back({"f", false});
    fake::setListing(sourcePath(), items);
    ASSERT_EQ(pack(), NUBO_DEV_OK); // root, 65533 folders and f: 65535 entries
    const Bytes bytes = readBytes(package);
    // The end record is the last 22 bytes when it has no comment. The total entry count lies at
    // its byte 10, which is size - 12, and the count for this disk at byte 8, which is size - 14.
    // Both are 16 bits wide, so 65535 is the largest they hold.
    EXPECT_EQ(u16At(bytes, bytes.size() - 12), 65535u);
    EXPECT_EQ(u16At(bytes, bytes.size() - 14), 65535u);
    // Put in front, so that the root and 65534 folders use up all 65535 places and the file f, at
    // the very end, is the one too many.
    items.insert(items.begin(), ListedItem{"one more", true});
    fake::setListing(sourcePath(), items);
    EXPECT_EQ(pack(), NUBO_DEV_ERR_CREATE_PACKAGE);
    EXPECT_EQ(readBytes(package), bytes);
}

TEST_F(ScriptedPacking, AFolderThatIsItsOwnAncestorGetsAnEntryButIsNotEnteredAgain) {
    writeBytes(source / "f", textBytes(3));
    fake::setListing(sourcePath(), {{"f", false}, {"loop", true}});
    fake::setFolderIdentity(sourcePath(), {1, 2});
    // The same identity as the source makes loop a folder that is already being walked. Entering
    // it anyway would add Application/loop/f and Application/loop/loop/ to the names below.
    fake::setFolderIdentity(in("loop"), {1, 2});
    fake::setListing(in("loop"), {{"f", false}, {"loop", true}});
    ASSERT_EQ(pack(), NUBO_DEV_OK);
    EXPECT_EQ(names(parsePackage(readBytes(package))),
              (std::vector<std::string>{"Application/", "Application/f", "Application/loop/"}));
}

TEST_F(ScriptedPacking, APackageInItsOwnTreeIsPassedOverFirstOrLastInTheWalk) {
    // "0.zip" and its temporary file sort before every other name, so one listing meets them
    // first and the other last; the second run of each also meets the package it replaces.
    writeBytes(source / "m1", textBytes(40000));
    writeBytes(source / "m2", randomBytes(3000, 1));
    const std::string inside = in("0.zip");
    for (const bool descending : {false, true}) {
        // Without this the first run of the second order would replace a package instead of
        // creating one.
        fs::remove(source / "0.zip");
        for (int run = 0; run < 2; ++run) {
            fake::resetPackageFakes();
            fake::listRealFolder(sourcePath(), descending);
            ASSERT_EQ(bridge.createPackage(inside.c_str(), sourcePath().c_str()), NUBO_DEV_OK);
            std::vector<std::string> got = names(parsePackage(readBytes(inside)));
            // The two orders list m1 and m2 differently. Only the set of entries matters here.
            std::sort(got.begin(), got.end());
            EXPECT_EQ(
                got, (std::vector<std::string>{"Application/", "Application/m1", "Application/m2"}))
                << descending << run;
        }
    }
    EXPECT_EQ(folderNames(source), (std::vector<std::string>{"0.zip", "m1", "m2"}));
}

// Everything a pack shows its caller: the result, the file at the package path, what it printed
// and what it reported.
struct PackRecord {
    std::uint32_t result;
    Bytes package;
    std::string printed;
    std::vector<std::string> reports;
    // The default compares every member, so a field added to the record joins the comparison
    // between worker counts by itself.
    bool operator==(const PackRecord &) const = default;
};

// Keeps the reports in the order they arrive, so a different order under more workers makes two
// records unequal. The vector has no lock, which means the reports must come one at a time.
class RecordingObserver final : public ProgressObserver {
public:
    void packedFile(const char *entryName, std::uint64_t bytes) override {
        reports.push_back("packed " + std::string(entryName) + " " + std::to_string(bytes));
    }
    void sentBytes(std::uint64_t, std::uint64_t) override {}
    void unreadableFile(const char *diskPath) override {
        reports.push_back("unreadable " + std::string(diskPath));
    }
    void unlistableFolder(const char *diskPath) override {
        reports.push_back("unlistable " + std::string(diskPath));
    }
    std::vector<std::string> reports;
};

// Goes through the same text setting as a user's value. It outlasts the bridge and the test, so
// each test that calls this sets it again before it ends.
void setPackWorkers(int count) {
    setPackThreads(std::to_string(count));
}

// Every folder below `folder` (itself included) listed from the disk, in ascending order.
void listRealTree(const fs::path &folder) {
    // The iterator below leaves out the folder it starts from, so that one is scripted here. Only
    // folders that exist now get a listing; a case that adds one later scripts it itself.
    fake::listRealFolder(folder.generic_string(), false);
    for (const auto &item : fs::recursive_directory_iterator(folder)) {
        if (item.is_directory()) {
            fake::listRealFolder(item.path().generic_string(), false);
        }
    }
}

TEST_F(ScriptedPacking, OneTwoAndSixteenWorkersWriteTheSamePackageForEveryTree) {
    // Sizes around the block, many small files, and files that compress to more than an entry
    // holds (streamed, header rewritten) next to ones that do not.
    const auto mixedTree = [this] {
        // Five folders d0 to d4 with eight files each, from 0 bytes (s0) to 39 * 37 = 1443. The
        // file s12 lies in d2 because 12 % 5 is 2, and a case below depends on that path.
        for (int i = 0; i < 40; ++i) {
            writeBytes(source / ("d" + std::to_string(i % 5)) / ("s" + std::to_string(i)),
                       textBytes(static_cast<std::size_t>(i) * 37));
        }
        writeBytes(source / "empty", {});
        writeBytes(source / "b16384", randomBytes(16384, 2));
        writeBytes(source / "big" / "random", randomBytes(3000000, 3));
        writeBytes(source / "big" / "text", textBytes(5000000));
        writeBytes(source / "big" / "after", textBytes(100));
        // Folders without any file below them must still get their entries.
        fs::create_directories(source / "hollow" / "deeper");
        listRealTree(source);
    };
    struct Case {
        const char *name;
        std::uint32_t result;
        std::function<void()> script;
    };
    constexpr std::uint32_t OK = NUBO_DEV_OK;
    constexpr std::uint32_t EMPTY = NUBO_DEV_ERR_EMPTY_PACKAGE;
    constexpr std::uint32_t FAILS = NUBO_DEV_ERR_CREATE_PACKAGE;
    const std::vector<Case> cases = {
        {"mixed", OK, mixedTree},
        {"empty tree", EMPTY, [this] { listRealTree(source); }},
        {"only folders", EMPTY,
         [this] {
             fs::create_directories(source / "a" / "b");
             listRealTree(source);
         }},
        {"unopenable in the middle", FAILS,
         [&] {
             mixedTree();
             // Listed in ascending order, d2/s12 has files before and after it, so with several
             // workers others may be in progress when it fails.
             fake::failOpenOf(in("d2/s12"));
         }},
        {"streamed file fails to read", FAILS,
         [&] {
             mixedTree();
             // A third of the way into 3000000 bytes, when part of the entry has already been
             // streamed.
             fake::failReadOf(in("big/random"), 1000000);
         }},
        {"grows while read", FAILS,
         [&] {
             mixedTree();
             fake::resizeWhileRead(in("big/text"), 16384, 6000000);
         }},
        {"name too long after some files", FAILS,
         [&] {
             mixedTree();
             fs::create_directories(source / "z-long");
             // The long name comes after a file that can be packed, in a folder that sorts behind
             // the rest, so the failure meets work that is already under way.
             fake::setListing(in("z-long"), {{"ok", false}, {std::string(1100, 'n'), false}});
             writeBytes(source / "z-long" / "ok", textBytes(10));
         }},
        {"unlistable folder", OK,
         [&] {
             mixedTree();
             fs::create_directories(source / "locked");
             // An empty listing, without even the dot names, stands for a folder that cannot be
             // listed. The pack reports it and still succeeds.
             fake::setListing(in("locked"), {});
         }},
        {"package inside the tree", OK,
         [&] {
             // This case moves the fixture's package into the source, which is why every run sets
             // the path back before its script.
             writeBytes(source / "f", textBytes(100));
             package = source / "in.zip";
             listRealTree(source);
         }},
    };
    for (const Case &c : cases) {
        std::vector<PackRecord> records;
        for (const int workers : {1, 2, 16}) {
            // The three runs can only be compared if each starts from the same state: an empty
            // source, no package and no script left from the run before.
            fs::remove_all(source);
            fs::create_directories(source);
            package = root / "out.zip";
            fs::remove(package);
            fake::resetPackageFakes();
            c.script();
            setPackWorkers(workers);
            RecordingObserver observer;
            setProgressObserver(&observer);
            test::StdoutCapture capture;
            const std::uint32_t result = pack();
            const std::string printed = capture.take();
            // The observer is a local of this loop, so it must be unregistered before it is
            // destroyed.
            setProgressObserver(nullptr);
            // A package that was not written counts as empty bytes, which lets failing runs be
            // compared in the same way.
            records.push_back({result, fs::exists(package) ? readBytes(package) : Bytes{}, printed,
                               observer.reports});
        }
        // Checked for one worker only; the two comparisons below carry it over to 2 and 16.
        EXPECT_EQ(records[0].result, c.result) << c.name;
        EXPECT_EQ(records[0], records[1]) << c.name << ": 2 workers";
        EXPECT_EQ(records[0], records[2]) << c.name << ": 16 workers";
    }
    // The strict reader inflates every stream to its exact end and checks its CRC; each entry,
    // pieced or whole, must then give back the file it was made of.
    mixedTree();
    // The last case has left f in the tree and the package at in.zip inside it, so this pack must
    // also pass over its own output.
    setPackWorkers(16);
    ASSERT_EQ(pack(), NUBO_DEV_OK);
    for (const Entry &entry : parsePackage(readBytes(package)).entries) {
        if (entry.name.back() != '/') {
            // Cuts the name after its first slash: "Application/d2/s12" gives "d2/s12" below the
            // source.
            EXPECT_EQ(entry.data, readBytes(source / entry.name.substr(entry.name.find('/') + 1)))
                << entry.name;
        }
    }
    setPackThreads("");
}

TEST_F(ScriptedPacking, AWorkerThatCannotStartFailsThePackageAndEveryStartedOneIsJoined) {
    scriptXyzw();
    ASSERT_EQ(pack(), NUBO_DEV_OK);
    const Bytes earlier = readBytes(package);
    setPackWorkers(4);
    // The counters run on across packs and tests, so only their growth during this pack is
    // compared.
    const int startedBefore = fake::joinableThreadsStarted();
    const int joinedBefore = fake::joinableThreadsJoined();
    fake::scriptThreadStarts(
        {fake::StartOutcome::Runs, fake::StartOutcome::Runs, fake::StartOutcome::Fails});
    const std::uint32_t result = pack();
    setPackThreads("");
    EXPECT_EQ(result, NUBO_DEV_ERR_CREATE_PACKAGE);
    EXPECT_EQ(readBytes(package), earlier);
    EXPECT_EQ(folderNames(root), (std::vector<std::string>{"out.zip", "src"}));
    const int started = fake::joinableThreadsStarted() - startedBefore;
    // Two starts are scripted to succeed before the third fails. The exact number matters less
    // than that each started thread was joined.
    EXPECT_GE(started, 2);
    EXPECT_EQ(fake::joinableThreadsJoined() - joinedBefore, started);
}

class SettingObserver final : public ProgressObserver {
public:
    void packedFile(const char *, std::uint64_t) override {}
    void sentBytes(std::uint64_t, std::uint64_t) override {}
    void ignoredPackThreads(const char *value, unsigned workers) override {
        reported = std::string(value) + " -> " + std::to_string(workers);
    }
    std::string reported;
};

// The fake has fake::PROCESSORS (16) processors: a number above them is taken but capped.
TEST(PackThreads, OnlyPlainDecimalsFrom1To256AreTakenUpToTheProcessorsAndAnythingElseIsReported) {
    // Asked of the platform instead of written as 16, so the expected values follow the fake.
    const unsigned all = platform::processorCount();
    const std::string fallback = " -> " + std::to_string(all);
    struct Case {
        const char *text;
        unsigned workers;
        bool reported;
    };
    // 17 and 256 are in range, so they are capped without a report, while 257 is refused. "010"
    // must not pass as 10 or as octal 8, and the last number is 2^64 + 4, which a parser that
    // wraps at 64 bits would take for 4.
    const std::vector<Case> cases = {
        {"1", 1, false},
        {"4", 4, false},
        {"16", 16, false},
        {"17", all, false},
        {"256", all, false},
        {"", all, false},
        {"0", all, true},
        {"257", all, true},
        {"1000", all, true},
        {" 4", all, true},
        {"4 ", all, true},
        {"+4", all, true},
        {"-4", all, true},
        {"010", all, true},
        {"0x10", all, true},
        {"4k", all, true},
        {"1e2", all, true},
        {"four", all, true},
        {"18446744073709551620", all, true},
    };
    SettingObserver observer;
    setProgressObserver(&observer);
    for (const Case &c : cases) {
        // Without this, a report from the case before could pass for one of this case.
        observer.reported.clear();
        setPackThreads(c.text);
        EXPECT_EQ(packWorkers(), c.workers) << '"' << c.text << '"';
        EXPECT_EQ(observer.reported, c.reported ? c.text + fallback : "") << '"' << c.text << '"';
    }
    setProgressObserver(nullptr);
    setPackThreads("");
}

} // namespace
} // namespace tarn::test
