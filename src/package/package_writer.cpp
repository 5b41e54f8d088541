// The archive as a whole: the temporary file and its move into place, the walk, directory
// entries, the central directory and the end record.
#include "package/package_writer.h"

#include <algorithm>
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
#include "package/temporary_package.h"
#include "platform/directory.h"
#include "platform/package_file.h"
#include "tarn_device.h"

namespace tarn {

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

bool walkGoesOn(const PackageOutput &out) {
    return !out.failed && !out.walkFailed;
}

// A file beside the package that the walk leaves unopened: the package itself, and temporary
// packages (ours, those of packs that still run, and anything else of their reserved names).
bool isPackageFile(const PackageOutput &out, const char *name) {
    return platform::sameFileName(name, out.packageName.c_str()) ||
           isTemporaryName(name, out.packageName);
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
    const platform::SearchGuard guard(search);
    if (identified) {
        out.openFolders.push_back(identity);
    }
    const bool packageFolder = identified && out.packageFolder == identity;
    do {
        // Its narrow form would name another item, or none: the package fails rather than pack
        // the wrong file under the wrong name.
        if (item.outsideCodePage) {
            stopWalk(packer, out, PackStop::NameOutsideCodePage, item.name);
            break;
        }
        // Temporary packages of a pack without unnamed files are folders.
        if ((item.isDirectory && isDotOrDotDot(item.name)) ||
            (packageFolder && isPackageFile(out, item.name))) {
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
        return endTemporaryPackage(file, keep);
    } catch (const std::bad_alloc &) {
        if (file.stream != nullptr) {
            platform::finishPackage(file, false);
        }
        return false;
    }
}

// Creates the temporary package beside packagePath, after the sweep of stale ones; false, with
// nothing left open, when that fails.
bool openTemporaryPackage(const char *packagePath, platform::PackageFile &file,
                          PackageOutput &out) {
    try {
        // Room first: once the file exists nothing here may fail, or it would stay open.
        out.passOver.reserve(2);
        if (!createTemporaryPackage(packagePath, file)) {
            return false;
        }
        out.packageName = file.baseName;
        return true;
    } catch (const std::bad_alloc &) {
        platform::finishPackage(file, false);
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

std::uint32_t buildPackage(const char *packagePath, const char *sourceDir, EmptyTree empty) {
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
    const bool whole = writePackage(out, sourceDir);
    const bool emptyTree = out.fileCount <= 0;
    const bool dropped = whole && emptyTree && empty == EmptyTree::LeavesPathAlone;
    if (!endPackageFile(file, whole && !dropped)) {
        return dropped ? NUBO_DEV_ERR_EMPTY_PACKAGE : NUBO_DEV_ERR_CREATE_PACKAGE;
    }
    return emptyTree ? NUBO_DEV_ERR_EMPTY_PACKAGE : NUBO_DEV_OK;
}

} // namespace tarn
