// The archive as a whole: the temporary file and its move into place, the walk, directory
// entries, the central directory and the end record.
#include "package/package_writer.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "package/inline_packer.h"
#include "package/pack_pipeline.h"
#include "package/pack_workers.h"
#include "package/package_output.h"
#include "platform/directory.h"
#include "platform/package_file.h"
#include "tarn_device.h"

namespace tarn {

constexpr char TEMPORARY_MARK[] = ".tarn-";

bool isTemporaryPackage(const char *name, const std::string &packageName,
                        std::uint32_t &processId) {
    const std::string text = name;
    const std::string prefix = packageName + TEMPORARY_MARK;
    if (text.size() <= prefix.size() ||
        !platform::sameFileName(text.substr(0, prefix.size()).c_str(), prefix.c_str())) {
        return false;
    }
    const std::string rest = text.substr(prefix.size());
    const std::size_t dash = rest.find('-');
    const auto digits = [](const std::string &part) {
        return !part.empty() && part.size() <= 10 &&
               part.find_first_not_of("0123456789") == std::string::npos;
    };
    if (dash == std::string::npos || !digits(rest.substr(0, dash)) ||
        !digits(rest.substr(dash + 1))) {
        return false;
    }
    const unsigned long long id = std::stoull(rest.substr(0, dash));
    processId = static_cast<std::uint32_t>(id);
    return id <= UINT32_MAX;
}

namespace {

constexpr char ARCHIVE_ROOT[] = "Application";
// Fewer bytes of stdio buffer per write call than the data blocks would make.
constexpr std::size_t PACKAGE_BUFFER_SIZE = 65536;

bool isDotOrDotDot(const char *name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

bool isBeingWalked(const PackageOutput &out, const platform::FileIdentity &identity) {
    return std::find(out.openFolders.begin(), out.openFolders.end(), identity) !=
           out.openFolders.end();
}

// Ends a folder's search however the walk leaves it.
class SearchGuard {
public:
    explicit SearchGuard(platform::DirectorySearch *search) : search_(search) {}
    ~SearchGuard() { platform::findClose(search_); }
    SearchGuard(const SearchGuard &) = delete;
    SearchGuard &operator=(const SearchGuard &) = delete;

private:
    platform::DirectorySearch *search_;
};

bool walkGoesOn(const PackageOutput &out) {
    return !out.failed && !out.walkFailed;
}

// A file beside the package that the walk leaves unopened: the package itself, and temporary
// packages (ours, those of packs that still run, and stale ones that could not be removed).
bool isPackageFile(const PackageOutput &out, const char *name) {
    std::uint32_t processId = 0;
    return platform::sameFileName(name, out.packageName.c_str()) ||
           isTemporaryPackage(name, out.packageName, processId);
}

// Removes the temporary packages that packs of this path left when they were killed (named
// ones: where the file system has no unnamed files, or the deletion mark is missing), so they
// never reach a package. Those of processes that still run are theirs. False when the folder
// could not be searched for want of memory: the pack fails then, as on any allocation failure.
bool removeStaleTemporaries(const platform::PackageFile &file) {
    char pattern[PATH_BUFFER_SIZE];
    platform::DirectoryItem item{};
    bool noMemory = false;
    platform::DirectorySearch *search = nullptr;
    if (formatPath(pattern, "%s/*.*", file.folder.c_str())) {
        search = platform::findFirst(pattern, item, noMemory);
    }
    if (search == nullptr) {
        return !noMemory;
    }
    std::vector<std::string> stale;
    {
        const SearchGuard guard(search);
        do {
            std::uint32_t processId = 0;
            if (!item.isDirectory && isTemporaryPackage(item.name, file.baseName, processId) &&
                processId != platform::currentProcessId() && !platform::processRunning(processId)) {
                stale.push_back(file.folder + "/" + item.name);
            }
        } while (platform::findNext(search, item));
    }
    for (const std::string &path : stale) {
        std::remove(path.c_str());
    }
    return true;
}

// Ends the walk where it stands; the stop is reported after the entries before it.
void stopWalk(EntryPacker &packer, PackageOutput &out, PackStop why, const std::string &path) {
    out.walkFailed = true;
    packer.addStop(why, path);
}

// Queues the folder's own entry, its archive name with a "/".
void addFolderEntry(EntryPacker &packer, PackageOutput &out, const char *archiveName) {
    char entryName[PATH_BUFFER_SIZE];
    if (!formatPath(entryName, "%s/", archiveName)) {
        stopWalk(packer, out, PackStop::PathTooLong, std::string(archiveName) + "/");
        return;
    }
    packer.addFolder(entryName);
}

// The walk, depth first: queues the folder's entry and everything below it, in order.
void packDirectory(EntryPacker &packer, PackageOutput &out, const char *sourcePath,
                   const char *archiveName) {
    addFolderEntry(packer, out, archiveName);
    char pattern[PATH_BUFFER_SIZE];
    if (walkGoesOn(out) && !formatPath(pattern, "%s/*.*", sourcePath)) {
        stopWalk(packer, out, PackStop::PathTooLong, sourcePath);
    }
    if (!walkGoesOn(out)) {
        return;
    }
    // A folder reached again through a link while it is walked keeps its entry but is not
    // entered a second time.
    platform::FileIdentity identity{};
    const bool identified = platform::folderIdentity(sourcePath, identity);
    if (identified && isBeingWalked(out, identity)) {
        return;
    }
    platform::DirectoryItem item{};
    bool noMemory = false;
    platform::DirectorySearch *search = platform::findFirst(pattern, item, noMemory);
    if (search == nullptr) {
        // A folder that could be listed is never skipped.
        if (noMemory) {
            stopWalk(packer, out, PackStop::WalkFailed, sourcePath);
        } else {
            packer.addUnlistableFolder(sourcePath);
        }
        return;
    }
    const SearchGuard guard(search);
    if (identified) {
        out.openFolders.push_back(identity);
    }
    const bool packageFolder = identified && out.packageFolder == identity;
    do {
        if (item.isDirectory ? isDotOrDotDot(item.name)
                             : packageFolder && isPackageFile(out, item.name)) {
            continue;
        }
        char diskPath[PATH_BUFFER_SIZE];
        char childName[PATH_BUFFER_SIZE];
        if (!formatPath(diskPath, "%s/%s", sourcePath, item.name)) {
            stopWalk(packer, out, PackStop::PathTooLong, std::string(sourcePath) + "/" + item.name);
        } else if (!formatPath(childName, "%s/%s", archiveName, item.name)) {
            stopWalk(packer, out, PackStop::PathTooLong,
                     std::string(archiveName) + "/" + item.name);
        } else if (item.isDirectory) {
            packDirectory(packer, out, diskPath, childName);
        } else {
            packer.addFile(diskPath, childName);
        }
    } while (walkGoesOn(out) && platform::findNext(search, item));
    if (identified) {
        out.openFolders.pop_back();
    }
}

void packInto(EntryPacker &packer, PackageOutput &out, const char *sourceDir) {
    packDirectory(packer, out, sourceDir, ARCHIVE_ROOT);
    packer.finish();
}

// Every entry of the tree, packed on the calling thread alone or on workers.
void packTree(PackageOutput &out, const char *sourceDir) {
    const unsigned workers = packWorkers();
    if (workers <= 1) {
        InlinePacker packer(out);
        packInto(packer, out, sourceDir);
    } else {
        PackPipeline pipeline(out, workers);
        packInto(pipeline, out, sourceDir);
    }
}

// Writes the whole package into the open temporary file; false when it failed.
// Out of memory gives the package up, as a failed write does, instead of throwing past the
// export: the workers are joined as the pipeline goes, and the file is closed.
bool writePackage(PackageOutput &out, const char *sourceDir) {
    try {
        packTree(out, sourceDir);
        if (!out.failed && !out.walkFailed && out.fileCount > 0) {
            const auto entries = static_cast<std::uint16_t>(out.pendingEntries.size());
            out.endRecord = EndOfCentralDir{END_RECORD_SIGNATURE, 0, 0, entries, entries, 0, 0, 0};
            writeCentralDirectory(out);
            writeEndRecord(out);
        }
    } catch (const std::bad_alloc &) {
        out.failed = true;
    }
    return !out.failed && !out.walkFailed;
}

// Ends the package file. Out of memory while it is put in place (a name to make) gives it up,
// which needs none.
bool endPackageFile(platform::PackageFile &file, bool keep) {
    try {
        return platform::finishPackage(file, keep);
    } catch (const std::bad_alloc &) {
        if (file.stream != nullptr) {
            platform::finishPackage(file, false);
        }
        return false;
    }
}

// Creates the temporary package beside packagePath and clears stale ones; false, with nothing left
// open, when either fails.
bool openTemporaryPackage(const char *packagePath, platform::PackageFile &file,
                          PackageOutput &out) {
    try {
        // Room first: once the file exists nothing here may fail, or it would stay open.
        out.passOver.reserve(2);
        if (!platform::createTemporaryPackage(packagePath, file)) {
            return false;
        }
        out.packageName = file.baseName;
        if (!removeStaleTemporaries(file)) {
            endPackageFile(file, false);
            return false;
        }
        return true;
    } catch (const std::bad_alloc &) {
        // Nothing was created (the names are made before the file), or it is given up.
        if (file.stream != nullptr) {
            endPackageFile(file, false);
        }
        return false;
    }
}

// What the walk passes over: the temporary file, the one it replaces, and the names beside them.
void passOverPackageFiles(const platform::PackageFile &file, PackageOutput &out) {
    out.passOver.push_back(file.temporary);
    if (file.old) {
        out.passOver.push_back(*file.old);
    }
    platform::FileIdentity folder{};
    if (platform::folderIdentity(file.folder.c_str(), folder)) {
        out.packageFolder = folder;
    }
}

} // namespace

std::uint32_t buildPackage(const char *packagePath, const char *sourceDir) {
    // A buffer of our own: given none, glibc keeps its usual one of a disk block whatever size
    // is asked for. Made before the file, and the stream is closed before it goes.
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[PACKAGE_BUFFER_SIZE]);
    if (buffer == nullptr) {
        return NUBO_DEV_ERR_CREATE_PACKAGE;
    }
    PackageOutput out{};
    platform::PackageFile file;
    if (!openTemporaryPackage(packagePath, file, out)) {
        return NUBO_DEV_ERR_CREATE_PACKAGE;
    }
    std::setvbuf(file.stream, buffer.get(), _IOFBF, PACKAGE_BUFFER_SIZE);
    out.file = file.stream;
    passOverPackageFiles(file, out);
    // Only a whole package replaces what was at the path; a failure leaves that untouched.
    if (!endPackageFile(file, writePackage(out, sourceDir))) {
        return NUBO_DEV_ERR_CREATE_PACKAGE;
    }
    return out.fileCount > 0 ? NUBO_DEV_OK : NUBO_DEV_ERR_EMPTY_PACKAGE;
}

} // namespace tarn
