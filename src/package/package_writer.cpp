// The archive as a whole: the temporary file and its move into place, the walk, directory
// entries, the central directory and the end record.
#include <algorithm>
#include <cstring>
#include <new>

#include "bridge/device_bridge.h"
#include "package/pack_pipeline.h"
#include "package/package_output.h"
#include "platform/directory.h"
#include "platform/package_file.h"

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

// Writes the whole package into the open temporary file and closes it; false when it failed.
// Out of memory gives the package up, as a failed write does, instead of throwing past the
// export: the workers are joined as the pipeline goes, and the file is closed.
bool writePackage(DeviceBridge &bridge, PackageOutput &out, const char *sourceDir) {
    try {
        PackPipeline pipeline(out, packWorkers());
        out.pipeline = &pipeline;
        bridge.packDirectory(out, sourceDir, ARCHIVE_ROOT);
        pipeline.finish();
        out.pipeline = nullptr;
        if (!out.failed && !out.walkFailed && out.fileCount > 0) {
            const auto entries = static_cast<std::uint16_t>(out.entries.size());
            out.endRecord = EndOfCentralDir{END_RECORD_SIGNATURE, 0, 0, entries, entries, 0, 0, 0};
            writeCentralDirectory(out);
            writeEndRecord(out);
        }
    } catch (const std::bad_alloc &) {
        out.pipeline = nullptr;
        out.failed = true;
    }
    const bool streamFailed = std::ferror(out.file) != 0;
    const bool closeFailed = std::fclose(out.file) != 0;
    return !out.failed && !out.walkFailed && !streamFailed && !closeFailed;
}

} // namespace

std::uint32_t DeviceBridge::createPackage(const char *packagePath, const char *sourceDir,
                                          bool emptyStaysOff) {
    PackageOutput out{};
    platform::PackageFile file;
    bool written = false;
    try {
        // Room first: once the file exists nothing here may fail, or it would stay open.
        out.passOver.reserve(2);
        written = platform::createTemporaryPackage(packagePath, file);
    } catch (const std::bad_alloc &) {
        written = false; // nothing was created: the name is made before the file
    }
    if (written) {
        std::setvbuf(file.stream, nullptr, _IOFBF, PACKAGE_BUFFER_SIZE);
        out.file = file.stream;
        out.passOver.push_back(file.temporary);
        if (file.old) {
            out.passOver.push_back(*file.old);
        }
        written = writePackage(*this, out, sourceDir);
        // Only a whole package replaces what was at the path; a failure leaves that untouched.
        const bool keepOff = written && out.fileCount == 0 && emptyStaysOff;
        if (!written || keepOff || !platform::replaceWithPackage(file)) {
            platform::removeTemporaryPackage(file);
            written = keepOff;
        }
    }
    {
        const std::lock_guard<std::mutex> guard(packageLock);
        pendingEntries.swap(out.entries);
        if (written && out.fileCount > 0) {
            endRecord = out.endRecord;
        }
    }
    if (!written) {
        return NUBO_DEV_ERR_CREATE_PACKAGE;
    }
    return out.fileCount > 0 ? NUBO_DEV_OK : NUBO_DEV_ERR_EMPTY_PACKAGE;
}

void DeviceBridge::packDirectory(PackageOutput &out, const char *sourcePath,
                                 const char *archiveName) {
    writeDirectoryEntry(out, archiveName);
    char pattern[PATH_BUFFER_SIZE];
    if (walkGoesOn(out) && !formatPath(pattern, "%s/*.*", sourcePath)) {
        out.walkFailed = true;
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
            out.walkFailed = true;
        } else {
            out.pipeline->addUnlistableFolder(sourcePath);
        }
        return;
    }
    const SearchGuard guard(search);
    if (identified) {
        out.openFolders.push_back(identity);
    }
    do {
        if (item.isDirectory && isDotOrDotDot(item.name)) {
            continue;
        }
        char diskPath[PATH_BUFFER_SIZE];
        char childName[PATH_BUFFER_SIZE];
        if (!formatPath(diskPath, "%s/%s", sourcePath, item.name) ||
            !formatPath(childName, "%s/%s", archiveName, item.name)) {
            out.walkFailed = true;
        } else if (item.isDirectory) {
            packDirectory(out, diskPath, childName);
        } else {
            writeFileEntry(out, diskPath, childName);
        }
    } while (walkGoesOn(out) && platform::findNext(search, item));
    if (identified) {
        out.openFolders.pop_back();
    }
}

void DeviceBridge::writeDirectoryEntry(PackageOutput &out, const char *archiveName) {
    char entryName[PATH_BUFFER_SIZE];
    if (!formatPath(entryName, "%s/", archiveName)) {
        out.walkFailed = true;
        return;
    }
    out.pipeline->addFolder(entryName);
}

void DeviceBridge::writeFileEntry(PackageOutput &out, const char *diskPath, const char *entryName) {
    out.pipeline->addFile(diskPath, entryName);
}

} // namespace tarn
