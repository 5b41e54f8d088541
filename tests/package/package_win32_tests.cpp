// What only the Windows builds meet: names that the ANSI code page cannot hold exactly, and the
// DACL a replaced package keeps. Best-fit look-alikes name other files ("..＼x" becomes "..\x",
// one folder up; "Ωmega.txt" becomes "Omega.txt", its neighbour), so each fails the package,
// naming the item.
#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include "bridge/device_bridge.h"
#include "common/progress.h"
#include "support/package_fixture.h"

namespace tarn::test {
namespace {

class WindowsPacking : public TempTree {
protected:
    std::uint32_t pack() {
        return bridge.createPackage(packagePath().c_str(), sourcePath().c_str());
    }
    DeviceBridge bridge;
};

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

class WideNames : public WindowsPacking {
protected:
    void SetUp() override {
        WindowsPacking::SetUp();
        // The fullwidth forms are on no single-byte page, and Ω only on the Greek one; a
        // multi-byte page holds the fullwidth forms exactly, and packs them as its own bytes.
        CPINFO info{};
        if (GetACP() == 1253 || GetCPInfo(CP_ACP, &info) == FALSE || info.MaxCharSize != 1) {
            GTEST_SKIP() << "the ANSI code page " << GetACP() << " holds some of these names";
        }
    }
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

// The DACL of the file at `path` in SDDL form (its D: part), empty when it cannot be read.
std::string daclText(const fs::path &path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoA(path.string().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return {};
    }
    LPSTR text = nullptr;
    std::string dacl;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorA(
            descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr) != FALSE) {
        dacl = text;
        LocalFree(text);
    }
    LocalFree(descriptor);
    return dacl;
}

TEST_F(WindowsPacking, AReplacedPackageKeepsTheDaclOfTheFileItReplaces) {
    writeBytes(source / "f", textBytes(100));
    writeBytes(package, textBytes(10));
    // Protected: the owner's full access alone, nothing inherited, no access for the world
    // (which a new file has).
    const char *wanted = "D:P(A;;FA;;;OW)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_NE(ConvertStringSecurityDescriptorToSecurityDescriptorA(wanted, SDDL_REVISION_1,
                                                                   &descriptor, nullptr),
              FALSE);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_NE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted), FALSE);
    std::string path = packagePath();
    const DWORD set =
        SetNamedSecurityInfoA(path.data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr);
    LocalFree(descriptor);
    ASSERT_EQ(set, static_cast<DWORD>(ERROR_SUCCESS));
    const std::string before = daclText(package);
    ASSERT_FALSE(before.empty());
    if (before.find(";WD)") != std::string::npos) {
        // Wine answers with a DACL made from the posix mode and keeps none that is set.
        GTEST_SKIP() << "the system keeps no DACL that is set: " << before;
    }
    ASSERT_EQ(pack(), NUBO_DEV_OK);
    EXPECT_EQ(daclText(package), before);
    EXPECT_EQ(names(parsePackage(readBytes(package))).size(), 2u);
    EXPECT_EQ(folderNames(root), (std::vector<std::string>{"out.zip", "src"}));
}

} // namespace
} // namespace tarn::test
