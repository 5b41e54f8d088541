// What only the Windows builds meet: names that the ANSI code page cannot hold exactly. Their
// best-fit look-alikes name other files ("..＼x" becomes "..\x", one folder up; "Ωmega.txt"
// becomes "Omega.txt", its neighbour), so each fails the package, naming the item.
#include <gtest/gtest.h>

#include <windows.h>

#include "bridge/device_bridge.h"
#include "common/progress.h"
#include "support/package_fixture.h"

namespace tarn::test {
namespace {

std::string utf8(const fs::path &path) {
    const std::u8string text = path.generic_u8string();
    return {reinterpret_cast<const char *>(text.data()), text.size()};
}

class StopRecorder : public ProgressObserver {
public:
    StopRecorder() { setProgressObserver(this); }
    ~StopRecorder() { setProgressObserver(nullptr); }
    StopRecorder(const StopRecorder &) = delete;
    StopRecorder &operator=(const StopRecorder &) = delete;
    void packedFile(const char *, std::uint64_t) override {}
    void sentBytes(std::uint64_t, std::uint64_t) override {}
    void packStopped(PackStop why, const char *path) override { stops.emplace_back(why, path); }
    std::vector<std::pair<PackStop, std::string>> stops;
};

class WideNames : public TempTree {
protected:
    void SetUp() override {
        TempTree::SetUp();
        // The fullwidth forms are on no single-byte page, and Ω only on the Greek one; a
        // multi-byte page holds the fullwidth forms exactly, and packs them as its own bytes.
        CPINFO info{};
        if (GetACP() == 1253 || GetCPInfo(CP_ACP, &info) == FALSE || info.MaxCharSize != 1) {
            GTEST_SKIP() << "the ANSI code page " << GetACP() << " holds some of these names";
        }
    }
    std::uint32_t pack() {
        return bridge.createPackage(packagePath().c_str(), sourcePath().c_str());
    }
    DeviceBridge bridge;
};

TEST_F(WideNames, ANameWithoutAnExactAnsiFormFailsThePackageNamingIt) {
    // A file outside the source that "..\x" would reach.
    writeBytes(root / "x", textBytes(300));
    struct Case {
        std::vector<fs::path> made; // files below the source
        fs::path reported;          // the item the failure names
    };
    const std::vector<Case> cases = {
        {{u8"..\uFF3Cx"}, u8"..\uFF3Cx"},
        {{u8"Omega.txt", u8"\u03A9mega.txt"}, u8"\u03A9mega.txt"},
        {{u8"\uFF46\uFF55\uFF4C\uFF4C.txt"}, u8"\uFF46\uFF55\uFF4C\uFF4C.txt"},
        // A folder: never entered, so nothing below it is packed under a look-alike either.
        {{fs::path(u8"\uFF44\uFF49\uFF52") / "inner.txt", "plain.txt"}, u8"\uFF44\uFF49\uFF52"},
    };
    for (const Case &row : cases) {
        fs::remove_all(source);
        for (const fs::path &name : row.made) {
            writeBytes(source / name, textBytes(100));
        }
        StopRecorder recorder;
        EXPECT_EQ(pack(), NUBO_DEV_ERR_CREATE_PACKAGE) << utf8(row.reported);
        EXPECT_EQ(recorder.stops,
                  (std::vector<std::pair<PackStop, std::string>>{
                      {PackStop::NameOutsideCodePage, utf8(source) + "/" + utf8(row.reported)}}));
        EXPECT_FALSE(fs::exists(package)) << utf8(row.reported);
        EXPECT_EQ(folderNames(root), (std::vector<std::string>{"src", "x"}));
    }
}

TEST_F(WideNames, NamesThatSurviveArePackedAsTheirAnsiBytes) {
    if (GetACP() != 1252) {
        GTEST_SKIP() << "the bytes below are those of the ANSI code page 1252";
    }
    writeBytes(source / "Omega.txt", textBytes(100));
    writeBytes(source / "sub" / fs::path(u8"caf\u00E9.txt"), textBytes(200));
    ASSERT_EQ(pack(), NUBO_DEV_OK);
    std::vector<std::string> got = names(parsePackage(readBytes(package)));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"Application/", "Application/Omega.txt",
                                             "Application/sub/", "Application/sub/caf\xE9.txt"}));
}

} // namespace
} // namespace tarn::test
