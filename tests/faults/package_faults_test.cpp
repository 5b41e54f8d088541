// The fault matrix, package side, through the export on real files: sources and destinations that
// cannot work. A package that cannot be written whole is refused and never left behind for an
// install to send.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/package_fixture.h"
#include "tarn_device.h"

namespace tarn::faults {
namespace {

namespace fs = std::filesystem;

class PackageFault : public test::TempTree {
protected:
    std::uint32_t pack(const std::string &output) {
        return nuboDevCreatePackage(output.c_str(), sourcePath().c_str());
    }
};

TEST_F(PackageFault, DestinationsThatCannotBeWritten) {
    test::writeBytes(source / "main.bin", test::randomBytes(70000, 1));
    const struct {
        const char *fault;
        std::string path;
    } cases[] = {
        {"a device that is always full", "/dev/full"},
        {"a folder that does not exist", (root / "missing" / "out.zip").string()},
        {"a path over 1023 bytes", (root / std::string(1100 - root.string().size(), 'p')).string()},
        {"an existing folder", root.string()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        EXPECT_EQ(pack(c.path), NUBO_DEV_ERR_CREATE_PACKAGE);
    }
    EXPECT_FALSE(fs::exists(root / "missing"));
}

TEST_F(PackageFault, SourcesThatCannotBePacked) {
    const struct {
        const char *fault;
        void (*stage)(const fs::path &source);
    } cases[] = {
        {"a file that cannot be read",
         [](const fs::path &src) { fs::create_symlink(src / "nowhere", src / "dangling"); }},
        // Opening a FIFO would wait for a writer for ever.
        {"a FIFO",
         [](const fs::path &src) { ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0); }},
        // Reading it would never end.
        {"a link to an endless device",
         [](const fs::path &src) { fs::create_symlink("/dev/zero", src / "zero"); }},
        {"a path over 1023 bytes",
         [](const fs::path &src) {
             fs::path deep = src;
             for (int level = 0; level < 5; ++level) {
                 deep /= std::string(220, static_cast<char>('a' + level));
             }
             fs::create_directories(deep.parent_path());
             test::writeBytes(deep, test::textBytes(10));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        fs::remove_all(source);
        fs::create_directories(source);
        test::writeBytes(source / "ok.txt", test::textBytes(100));
        c.stage(source);
        EXPECT_EQ(pack(packagePath()), NUBO_DEV_ERR_CREATE_PACKAGE);
        EXPECT_FALSE(fs::exists(package)); // nothing half-written for an install to send
    }
}

TEST_F(PackageFault, ASymlinkCycleIsPackedOnceAndEnds) {
    fs::create_directories(source / "a");
    test::writeBytes(source / "a" / "f.txt", test::textBytes(40));
    fs::create_directory_symlink(source, source / "a" / "loop");
    ASSERT_EQ(pack(packagePath()), NUBO_DEV_OK);
    const test::PackageParse zip = test::parsePackage(test::readBytes(package));
    // The link keeps its folder entry, and the walk does not go round again.
    std::vector<std::string> names = test::names(zip);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Application/", "Application/a/",
                                               "Application/a/f.txt", "Application/a/loop/"}));
}

} // namespace
} // namespace tarn::faults
