// The package builder on trees made from the input: names with any byte a file system takes, long
// names that reach the 1023-byte path limit, nesting, links back to a folder being walked, files
// of sizes around the 16 KiB compression block. Each tree is laid out in a real temporary folder
// and packed through the real directory walk; the package is then read back with the tests'
// package reader, and must hold exactly the tree. A tree that breaks a path limit must be refused
// and leave no package behind.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "bridge/device_bridge.h"
#include "fuzz_check.h"
#include "support/package_reader.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t PATH_LIMIT = 1023; // bytes a formatted path may hold, terminator aside
constexpr int MAX_DEPTH = 7;
constexpr std::size_t MAX_TREE_BYTES = std::size_t{256} * 1024;

// One item that the walk should meet, with its name relative to the source folder.
struct Item {
    std::string relative;
    bool folder = false;
    std::vector<std::uint8_t> content; // files only
};

struct Tree {
    std::vector<Item> items;
    std::size_t bytes = 0;
};

std::string makeName(FuzzedDataProvider &input, const std::set<std::string> &taken) {
    const bool isLong = input.ConsumeIntegralInRange<int>(0, 3) == 0;
    const std::size_t length = isLong ? input.ConsumeIntegralInRange<std::size_t>(200, 255)
                                      : input.ConsumeIntegralInRange<std::size_t>(1, 12);
    const std::string seed = input.ConsumeBytesAsString(std::min<std::size_t>(length, 8));
    std::string name;
    for (std::size_t i = 0; i < length; ++i) {
        char c = seed.empty() ? 'n' : seed[i % seed.size()];
        if (c == '/' || c == '\0') {
            c = '_';
        }
        name += c;
    }
    if (name == "." || name == ".." || taken.count(name) != 0) {
        name += "~" + std::to_string(taken.size());
        name = name.substr(name.size() > 255 ? name.size() - 255 : 0);
    }
    return name;
}

std::vector<std::uint8_t> makeContent(FuzzedDataProvider &input, Tree &tree) {
    static constexpr std::size_t SIZES[] = {0, 1, 16383, 16384, 16385, 32768, 65535, 65536};
    std::size_t size = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::size_t>(0, 300)
                                           : SIZES[input.ConsumeIntegralInRange<std::size_t>(0, 7)];
    size = std::min(size, MAX_TREE_BYTES - std::min(tree.bytes, MAX_TREE_BYTES));
    tree.bytes += size;
    // A short pattern from the input, repeated, sometimes mixed with a counter so that large
    // files do not all compress to nothing.
    const std::string pattern =
        input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, 16));
    const bool mixed = input.ConsumeBool();
    std::vector<std::uint8_t> content(size);
    for (std::size_t i = 0; i < size; ++i) {
        const auto base =
            pattern.empty() ? 0u : static_cast<unsigned char>(pattern[i % pattern.size()]);
        content[i] = static_cast<std::uint8_t>(mixed ? base ^ (i * 2654435761u >> 13) : base);
    }
    return content;
}

// Lays out one folder's children on disk and in the model. `ancestors` are the folders from the
// source folder down to this one, as paths relative to the source folder ("" is the source).
void buildFolder(FuzzedDataProvider &input, const fs::path &source, const std::string &relative,
                 std::vector<std::string> &ancestors, int depth, Tree &tree) {
    const int children = input.ConsumeIntegralInRange(0, depth == 0 ? 5 : 3);
    std::set<std::string> taken;
    for (int i = 0; i < children && input.remaining_bytes() > 0; ++i) {
        const std::string name = makeName(input, taken);
        taken.insert(name);
        std::string child = relative;
        if (!child.empty()) {
            child += '/';
        }
        child += name;
        const fs::path path = source / child;
        if (path.native().size() >= 4000 ||
            fs::symlink_status(path).type() != fs::file_type::not_found) {
            continue; // past what the file system takes in one path, or a spine's name
        }
        switch (input.ConsumeIntegralInRange(0, 5)) {
        case 0:
        case 1: {
            std::error_code error;
            fs::create_directory(path, error);
            FUZZ_CHECK(!error);
            tree.items.push_back({child, true, {}});
            if (depth < MAX_DEPTH) {
                ancestors.push_back(child);
                buildFolder(input, source, child, ancestors, depth + 1, tree);
                ancestors.pop_back();
            }
            break;
        }
        case 2: {
            // A link to a folder being walked: it gets a folder entry and is not entered.
            const std::string &target =
                ancestors[input.ConsumeIntegralInRange<std::size_t>(0, ancestors.size() - 1)];
            std::error_code error;
            fs::create_directory_symlink(source / target, path, error);
            FUZZ_CHECK(!error);
            tree.items.push_back({child, true, {}});
            break;
        }
        default: {
            Item file{child, false, makeContent(input, tree)};
            std::ofstream stream(path, std::ios::binary);
            stream.write(reinterpret_cast<const char *>(file.content.data()),
                         static_cast<std::streamsize>(file.content.size()));
            FUZZ_CHECK(stream.good());
            tree.items.push_back(std::move(file));
            break;
        }
        }
    }
}

// A chain of folders with long names ending in a file or folder whose disk path is `target`
// bytes long, so that trees land on both sides of the 1023-byte limit.
void buildSpine(FuzzedDataProvider &input, const fs::path &source, const std::string &sourceDir,
                Tree &tree) {
    const std::size_t target = input.ConsumeIntegralInRange<std::size_t>(1010, 1030);
    const bool endsInFolder = input.ConsumeBool();
    const char letter = static_cast<char>(input.ConsumeIntegralInRange('a', 'z'));
    std::string relative;
    for (;;) {
        const std::size_t used =
            sourceDir.size() + 1 + relative.size() + (relative.empty() ? 0 : 1);
        const std::size_t left = target - std::min(target, used);
        const bool last = left <= 255;
        const std::string name(last ? std::max<std::size_t>(left, 1) : 250, letter);
        relative += (relative.empty() ? "" : "/") + name;
        std::error_code error;
        if (!last || endsInFolder) {
            fs::create_directory(source / relative, error);
            FUZZ_CHECK(!error);
            tree.items.push_back({relative, true, {}});
        }
        if (last) {
            if (!endsInFolder) {
                std::ofstream(source / relative, std::ios::binary) << "end";
                tree.items.push_back({relative, false, {'e', 'n', 'd'}});
            }
            return;
        }
    }
}

// Whether the walk must give up: some path, pattern or entry name it forms exceeds the limit.
bool breaksPathLimit(const Tree &tree, const std::string &sourceDir) {
    const std::string archiveRoot = "Application";
    if (sourceDir.size() + 4 > PATH_LIMIT) {
        return true;
    }
    for (const Item &item : tree.items) {
        const std::string disk = sourceDir + "/" + item.relative;
        const std::string archive = archiveRoot + "/" + item.relative;
        if (disk.size() > PATH_LIMIT || archive.size() > PATH_LIMIT) {
            return true;
        }
        if (item.folder && (disk.size() + 4 > PATH_LIMIT || archive.size() + 1 > PATH_LIMIT)) {
            return true;
        }
    }
    return false;
}

// Reads the package back and checks it against the tree, entry by entry.
void checkPackage(const std::vector<std::uint8_t> &zip, const Tree &tree) {
    const tarn::test::PackageParse parse = tarn::test::parsePackageBytes(zip);
    FUZZ_CHECK(parse.faults.empty());
    FUZZ_CHECK(parse.end.has_value());
    FUZZ_CHECK(parse.entries.size() == tree.items.size() + 1);

    std::map<std::string, const Item *> expected;
    for (const Item &item : tree.items) {
        expected["Application/" + item.relative + (item.folder ? "/" : "")] = &item;
    }
    std::set<std::string> seen;
    for (const tarn::test::Entry &entry : parse.entries) {
        const std::string &name = entry.name;
        FUZZ_CHECK(seen.insert(name).second);
        if (seen.size() == 1) {
            FUZZ_CHECK(name == "Application/");
            continue;
        }
        // Every entry's folder comes before it: the walk is depth first.
        const std::size_t slash = name.find_last_of('/', name.size() - 2);
        FUZZ_CHECK(slash != std::string::npos);
        FUZZ_CHECK(seen.count(name.substr(0, slash + 1)) == 1);
        FUZZ_CHECK(expected.count(name) == 1);
        const Item &item = *expected[name];
        FUZZ_CHECK(item.folder == (name.back() == '/'));
        FUZZ_CHECK(item.folder || entry.data == item.content);
    }
}

std::vector<std::uint8_t> readFile(const fs::path &path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

const fs::path &workFolder() {
    static const fs::path folder = [] {
        std::string pattern = fs::exists("/dev/shm")
                                  ? "/dev/shm/tarn-fuzz.XXXXXX"
                                  : (fs::temp_directory_path() / "tarn-fuzz.XXXXXX").string();
        FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
        std::atexit([] { fs::remove_all(workFolder()); });
        return fs::path(pattern);
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const fs::path source = workFolder() / "src";
    const fs::path package = workFolder() / "package.zip";
    fs::remove_all(source);
    fs::remove(package);
    fs::create_directory(source);

    // Sometimes a trailing separator: disk paths then hold "//" and no archive name changes.
    const std::string sourceDir =
        source.string() + (input.ConsumeIntegralInRange(0, 7) == 0 ? "/" : "");
    Tree tree;
    std::vector<std::string> ancestors{""};
    if (input.ConsumeIntegralInRange(0, 3) == 0) {
        buildSpine(input, source, sourceDir, tree);
    }
    buildFolder(input, source, "", ancestors, 0, tree);

    tarn::DeviceBridge bridge;
    const std::uint32_t result = bridge.createPackage(package.c_str(), sourceDir.c_str());
    const bool anyFile = std::any_of(tree.items.begin(), tree.items.end(),
                                     [](const Item &item) { return !item.folder; });
    if (breaksPathLimit(tree, sourceDir)) {
        FUZZ_CHECK(result == NUBO_DEV_ERR_CREATE_PACKAGE);
        FUZZ_CHECK(!fs::exists(package)); // a broken package never reaches a device
    } else if (!anyFile) {
        FUZZ_CHECK(result == NUBO_DEV_ERR_EMPTY_PACKAGE);
        // What stays on disk is the folders' local headers and names, and nothing else.
        std::size_t folderBytes = 30 + 12;
        for (const Item &item : tree.items) {
            folderBytes += 30 + 12 + item.relative.size() + 1;
        }
        FUZZ_CHECK(fs::file_size(package) == folderBytes);
    } else {
        FUZZ_CHECK(result == NUBO_DEV_OK);
        checkPackage(readFile(package), tree);
    }
    return 0;
}
