// The archive as a whole: the walk, directory entries, the central directory and the end record.
#include <algorithm>
#include <cstring>
#include <list>
#include <new>

#include "bridge/device_bridge.h"
#include "package/package_output.h"

namespace tarn {

namespace {

constexpr char ARCHIVE_ROOT[] = "Application";

bool isDotOrDotDot(const char *name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

bool isBeingWalked(const PackageOutput &out, const platform::FolderIdentity &identity) {
    return std::find(out.openFolders.begin(), out.openFolders.end(), identity) !=
           out.openFolders.end();
}

// Out of memory gives up the package, as a failed write does, instead of throwing past the
// export with the package file still open.
bool remember(PackageOutput &out, const platform::FolderIdentity &identity) {
    try {
        out.openFolders.push_back(identity);
        return true;
    } catch (const std::bad_alloc &) {
        out.failed = true;
        return false;
    }
}

CentralDirEntry *addCentralEntry(std::list<CentralDirEntry> &entries) {
    try {
        return &entries.emplace_back();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

} // namespace

std::uint32_t DeviceBridge::createPackage(const char *packagePath, const char *sourceDir) {
    pendingEntries.clear();
    std::FILE *file = std::fopen(packagePath, "wb");
    if (file == nullptr) {
        return NUBO_DEV_ERR_CREATE_PACKAGE;
    }
    PackageOutput out{file, false, {}};
    const std::int32_t fileCount = packDirectory(out, sourceDir, ARCHIVE_ROOT);
    if (!out.failed && fileCount > 0) {
        const auto entries = static_cast<std::uint16_t>(pendingEntries.size());
        endRecord = EndOfCentralDir{END_RECORD_SIGNATURE, 0, 0, entries, entries, 0, 0, 0};
        writeCentralDirectory(out);
        writeEndRecord(out);
    }
    if (std::ferror(file) != 0) {
        out.failed = true;
    }
    if (std::fclose(file) != 0) {
        out.failed = true;
    }
    if (out.failed) {
        // A broken package must never reach a device.
        platform::removePartialPackage(packagePath);
        return NUBO_DEV_ERR_CREATE_PACKAGE;
    }
    return fileCount > 0 ? NUBO_DEV_OK : NUBO_DEV_ERR_EMPTY_PACKAGE;
}

std::int32_t DeviceBridge::packDirectory(PackageOutput &out, const char *sourcePath,
                                         const char *archiveName) {
    writeDirectoryEntry(out, archiveName);
    char pattern[PATH_BUFFER_SIZE];
    if (!out.failed && !formatPath(pattern, "%s/*.*", sourcePath)) {
        out.failed = true;
    }
    if (out.failed) {
        return 0;
    }
    // A folder reached again through a link while it is walked keeps its entry but is not
    // entered a second time.
    platform::FolderIdentity identity{};
    const bool identified = platform::folderIdentity(sourcePath, identity);
    if (identified && isBeingWalked(out, identity)) {
        return 0;
    }
    platform::DirectoryItem item{};
    bool noMemory = false;
    platform::DirectorySearch *search = platform::findFirst(pattern, item, noMemory);
    if (search == nullptr) {
        out.failed = out.failed || noMemory; // a folder that could be listed is never skipped
        return 0;
    }
    if (identified && !remember(out, identity)) {
        platform::findClose(search);
        return 0;
    }
    std::int32_t fileCount = 0;
    do {
        if (item.isDirectory && isDotOrDotDot(item.name)) {
            continue;
        }
        char diskPath[PATH_BUFFER_SIZE];
        char childName[PATH_BUFFER_SIZE];
        if (!formatPath(diskPath, "%s/%s", sourcePath, item.name) ||
            !formatPath(childName, "%s/%s", archiveName, item.name)) {
            out.failed = true;
        } else if (item.isDirectory) {
            fileCount += packDirectory(out, diskPath, childName);
        } else {
            writeFileEntry(out, diskPath, childName);
            ++fileCount;
        }
    } while (!out.failed && platform::findNext(search, item));
    platform::findClose(search);
    if (identified) {
        out.openFolders.pop_back();
    }
    return fileCount;
}

void DeviceBridge::writeDirectoryEntry(PackageOutput &out, const char *archiveName) {
    char entryName[PATH_BUFFER_SIZE];
    if (!formatPath(entryName, "%s/", archiveName)) {
        out.failed = true;
        return;
    }
    const std::uint32_t offset = packagePosition(out);
    LocalHeader header{};
    header.signature = LOCAL_HEADER_SIGNATURE;
    header.nameLength = static_cast<std::uint16_t>(std::strlen(entryName));
    writeLocalHeader(out, header, entryName);
    recordCentralEntry(out, header, entryName, offset);
}

void DeviceBridge::recordCentralEntry(PackageOutput &out, const LocalHeader &header,
                                      const char *entryName, std::uint32_t localHeaderOffset) {
    if (pendingEntries.size() >= MAX_PACKAGE_ENTRIES) {
        out.failed = true;
        return;
    }
    CentralDirEntry *added = addCentralEntry(pendingEntries);
    if (added == nullptr) {
        out.failed = true;
        return;
    }
    CentralDirEntry &entry = *added;
    entry.signature = CENTRAL_RECORD_SIGNATURE;
    entry.versionMadeBy = 0;
    entry.versionNeeded = header.versionNeeded;
    entry.flags = header.flags;
    entry.compression = header.compression;
    entry.modTime = header.modTime;
    entry.modDate = header.modDate;
    entry.crc32 = header.crc32;
    entry.compressedSize = header.compressedSize;
    entry.uncompressedSize = header.uncompressedSize;
    entry.nameLength = header.nameLength;
    entry.extraLength = header.extraLength;
    entry.commentLength = 0;
    entry.diskNumberStart = 0;
    entry.internalAttributes = 0;
    entry.externalAttributes = 0;
    entry.localHeaderOffset = localHeaderOffset;
    // Names were formatted into buffers of the same size, so the copy always fits.
    formatPath(entry.name, "%s", entryName);
}

void DeviceBridge::writeCentralDirectory(PackageOutput &out) {
    endRecord.centralDirOffset = packagePosition(out);
    for (const CentralDirEntry &entry : pendingEntries) {
        writeCentralRecord(out, entry);
    }
    endRecord.centralDirSize = packagePosition(out) - endRecord.centralDirOffset;
}

void DeviceBridge::writeEndRecord(PackageOutput &out) {
    writeEndOfCentralDir(out, endRecord);
}

} // namespace tarn
