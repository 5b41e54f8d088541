// The package builder against the fake platform: scripted listing orders and the failures that
// real parts cannot produce on demand.
#include <gtest/gtest.h>

#include "bridge/device_bridge.h"
#include "platform/fake/fake_platform.h"
#include "support/package_reader.h"

namespace tarn::test {
namespace {

using fake::ListedItem;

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
    std::string in(const std::string &relative) const { return sourcePath() + "/" + relative; }
    // Real files x, y/z and w, listed as x, y, w in the root.
    void scriptXyzw() {
        writeBytes(source / "x", textBytes(20000));
        writeBytes(source / "y" / "z", randomBytes(30000, 5));
        writeBytes(source / "w", textBytes(7));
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
    const Package parsed = parsePackage(bytes);
    EXPECT_EQ(names(parsed),
              (std::vector<std::string>{"Application/", "Application/x", "Application/y/",
                                        "Application/y/z", "Application/w"}));
    EXPECT_EQ(parsed.entries.at(0).offset, 0u);
    for (std::size_t i = 1; i < parsed.entries.size(); ++i) {
        const Entry &before = parsed.entries[i - 1];
        EXPECT_EQ(parsed.entries[i].offset, before.dataStart + before.compressedSize);
    }
    EXPECT_EQ(parsed.entries.at(3).data, randomBytes(30000, 5));
    EXPECT_EQ(parsed.centralOffset + parsed.centralSize, parsed.endOffset);
    EXPECT_EQ(bridge.endRecord.centralDirOffset, parsed.centralOffset);
    EXPECT_EQ(bridge.endRecord.centralDirSize, parsed.centralSize);
}

TEST_F(ScriptedPacking, OnlyWholeDotNamesAreSkippedAndAnUnlistableFolderKeepsItsEntry) {
    writeBytes(source / "f", textBytes(3));
    fake::setListing(sourcePath(), {{".x", true}, {"...", true}, {"locked", true}, {"f", false}});
    ASSERT_EQ(pack(), NUBO_DEV_OK);
    EXPECT_EQ(names(parsePackage(readBytes(package))),
              (std::vector<std::string>{"Application/", "Application/.x/", "Application/.../",
                                        "Application/locked/", "Application/f"}));
}

TEST_F(ScriptedPacking, SourceFailuresAndCompressorFailuresFailThePackageAndRemoveIt) {
    struct Case {
        const char *name;
        void (*script)(const std::string &x);
    };
    const std::vector<Case> cases = {
        {"cannot open", [](const std::string &x) { fake::failOpenOf(x); }},
        {"read fails at the start", [](const std::string &x) { fake::failReadOf(x, 0); }},
        {"read fails after a block", [](const std::string &x) { fake::failReadOf(x, 16384); }},
        {"read fails inside a block", [](const std::string &x) { fake::failReadOf(x, 100); }},
        {"deflateInit2_ fails", [](const std::string &) { fake::failDeflateInit(1); }},
    };
    for (const Case &c : cases) {
        fake::resetPackageFakes();
        scriptXyzw();
        c.script(in("x"));
        EXPECT_EQ(pack(), NUBO_DEV_ERR_CREATE_PACKAGE) << c.name;
        EXPECT_FALSE(fs::exists(package)) << c.name;
        EXPECT_EQ(fake::removedPackages(), std::vector<std::string>{packagePath()}) << c.name;
        // The next package on the same bridge is whole and lists only its own entries.
        fake::resetPackageFakes();
        scriptXyzw();
        ASSERT_EQ(pack(), NUBO_DEV_OK) << c.name;
        EXPECT_EQ(parsePackage(readBytes(package)).entries.size(), 5u) << c.name;
    }
}

TEST_F(ScriptedPacking, NamesUpTo1023BytesFitAndLongerOnesFailThePackage) {
    // With the source "s", a folder's entry name "Application/" + name + "/" is its longest
    // string: 1010 name bytes make 1023.
    const auto packS = [this] { return bridge.createPackage(packagePath().c_str(), "s"); };
    fake::setListing("s", {{std::string(1010, 'n'), true}});
    EXPECT_EQ(packS(), NUBO_DEV_ERR_EMPTY_PACKAGE);
    EXPECT_EQ(bridge.pendingEntries.back().nameLength, 1023u);
    fake::setListing("s", {{std::string(1011, 'n'), true}});
    EXPECT_EQ(packS(), NUBO_DEV_ERR_CREATE_PACKAGE);
    EXPECT_FALSE(fs::exists(package));
    // A long source folder: its pattern "/*.*" is what no longer fits.
    const std::string longSource(1020, 's');
    EXPECT_EQ(bridge.createPackage(packagePath().c_str(), longSource.c_str()),
              NUBO_DEV_ERR_CREATE_PACKAGE);
}

TEST_F(ScriptedPacking, A65536thEntryFailsThePackage) {
    writeBytes(source / "f", textBytes(3));
    std::vector<ListedItem> items(65533, ListedItem{"", true});
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i].name = std::to_string(i);
    }
    items.push_back({"f", false});
    fake::setListing(sourcePath(), items);
    ASSERT_EQ(pack(), NUBO_DEV_OK); // root, 65533 folders and f: 65535 entries
    const Bytes bytes = readBytes(package);
    EXPECT_EQ(u16At(bytes, bytes.size() - 12), 65535u);
    EXPECT_EQ(u16At(bytes, bytes.size() - 14), 65535u);
    items.insert(items.begin(), ListedItem{"one more", true});
    fake::setListing(sourcePath(), items);
    EXPECT_EQ(pack(), NUBO_DEV_ERR_CREATE_PACKAGE);
    EXPECT_FALSE(fs::exists(package));
}

TEST_F(ScriptedPacking, AFolderThatIsItsOwnAncestorGetsAnEntryButIsNotEnteredAgain) {
    writeBytes(source / "f", textBytes(3));
    fake::setListing(sourcePath(), {{"f", false}, {"loop", true}});
    fake::setFolderIdentity(sourcePath(), {1, 2});
    fake::setFolderIdentity(in("loop"), {1, 2});
    fake::setListing(in("loop"), {{"f", false}, {"loop", true}});
    ASSERT_EQ(pack(), NUBO_DEV_OK);
    EXPECT_EQ(names(parsePackage(readBytes(package))),
              (std::vector<std::string>{"Application/", "Application/f", "Application/loop/"}));
}

} // namespace
} // namespace tarn::test
