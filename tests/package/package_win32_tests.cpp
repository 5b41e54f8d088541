// What only Windows keeps of a replaced package: its DACL.
#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include "bridge/device_bridge.h"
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
