// The device's package check against archives made by third-party writers (zip, bsdtar, Python's
// zipfile), good and bad.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "package_reader.h"

namespace tarn::devsim {
namespace {

namespace fs = std::filesystem;

class PackageReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarn-pkg-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "src/Application/lib");
        std::ofstream(root_ / "src/Application/console.txt") << "hello\nworld\n";
        std::ofstream(root_ / "src/Application/lib/big.txt") << std::string(100000, 'b');
    }
    void TearDown() override { fs::remove_all(root_); }

    // Commands run inside src, so that entry names begin with Application/, and write the archive
    // one level up, outside the tree being packed. The check on the exit status cannot be an
    // ASSERT, because the function returns a value; after a failure that left no file the result
    // is empty.
    std::vector<std::uint8_t> run(const std::string &command) {
        const fs::path out = root_ / "out.zip";
        // zip adds to an archive that already exists, so entries of an earlier command would
        // otherwise turn up in this one.
        fs::remove(out);
        const std::string full = "cd '" + (root_ / "src").string() + "' && " + command;
        EXPECT_EQ(std::system(full.c_str()), 0) << command;
        std::ifstream in(out, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // A Python zipfile script with `zip` open on out.zip.
    std::vector<std::uint8_t> python(const std::string &body) {
        // The body passes through the shell inside double quotes and then through Python, so its
        // own strings need single quotes and its backslashes are halved twice.
        return run("python3 -c \"import zipfile; zip = zipfile.ZipFile('../out.zip', 'w', "
                   "zipfile.ZIP_DEFLATED); " +
                   body + "; zip.close()\"");
    }

    fs::path root_;
};

TEST_F(PackageReaderTest, ReadsArchivesOfThirdPartyWriters) {
    const std::pair<const char *, std::string> writers[] = {
        {"zip deflated", "zip -q -r ../out.zip Application"},
        {"zip stored", "zip -q -0 -r ../out.zip Application"},
        {"bsdtar", "bsdtar -a -cf ../out.zip Application"},
        {"7z", "7z a -tzip -bd ../out.zip Application >/dev/null"},
    };
    for (const auto &[what, command] : writers) {
        const std::optional<std::vector<PackageEntry>> entries = readPackage(run(command));
        ASSERT_TRUE(entries) << what;
        // Without this flag an archive in which the file is missing would pass, since the
        // comparison runs only when the name turns up.
        bool sawScript = false;
        for (const PackageEntry &entry : *entries) {
            if (entry.name == "Application/console.txt") {
                sawScript = true;
                EXPECT_EQ(entry.data, "hello\nworld\n") << what;
            }
            if (entry.name == "Application/lib/big.txt") {
                EXPECT_EQ(entry.data, std::string(100000, 'b')) << what;
            }
        }
        EXPECT_TRUE(sawScript) << what;
    }
}

TEST_F(PackageReaderTest, RefusesWhatIsNoPackageOfOurs) {
    std::vector<std::uint8_t> good = run("zip -q -r ../out.zip Application");
    // A zip file keeps its directory at the end, so the first half has file data but no directory.
    std::vector<std::uint8_t> truncated(
        good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    // Stored without compression, so that the text can be found and changed in the archive's
    // bytes.
    std::vector<std::uint8_t> corrupted = run("zip -q -0 -r ../out.zip Application");
    // Inside the stored data of the first file, so only its CRC can tell.
    const std::string marker = "hello";
    auto at = std::search(corrupted.begin(), corrupted.end(), marker.begin(), marker.end());
    ASSERT_NE(at, corrupted.end());
    *at = 'J';
    // In the climbing case a good entry comes first, so one bad name must be enough to refuse the
    // whole archive. The eight backslashes in the source are four in the string, two after the
    // shell and one in the entry's name.
    const std::pair<const char *, std::vector<std::uint8_t>> cases[] = {
        {"nothing", {}},
        {"text", {'n', 'o', ' ', 'z', 'i', 'p'}},
        {"cut in half", truncated},
        {"bad CRC", corrupted},
        {"no entries", python("pass")},
        {"outside Application/", python("zip.writestr('Other/a.txt', 'x')")},
        {"a climbing step",
         python("zip.writestr('Application/ok.txt', 'x'); zip.writestr('Application/../a', 'x')")},
        {"an empty step", python("zip.writestr('Application//a', 'x')")},
        {"a backslash", python("zip.writestr('Application/..\\\\\\\\a', 'x')")},
        {"the bare prefix", python("zip.writestr('Applicationx/a', 'x')")},
    };
    for (const auto &[what, bytes] : cases) {
        EXPECT_FALSE(readPackage(bytes)) << what;
    }
}

} // namespace
} // namespace tarn::devsim
