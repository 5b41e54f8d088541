#include "platform/directory.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <new>

#include "platform/package_file.h"

namespace tarn::platform {

struct DirectorySearch {
    DIR *dir;
};

namespace {

constexpr char PATTERN_SUFFIX[] = "/*.*";
// The walk formats its patterns into buffers of this size, so every folder fits.
constexpr std::size_t FOLDER_SIZE = 1024;

bool isDirectory(const DirectorySearch &search, const dirent &entry) {
    // d_type spares a stat for plain files and folders; links and unknown types are resolved
    // with stat, which follows links as the Windows search reports the target.
    if (entry.d_type == DT_DIR) {
        return true;
    }
    if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) {
        return false;
    }
    struct stat info {};
    // Resolved relative to the open stream, so no path is built; a link that leads nowhere fails
    // here and counts as no folder.
    return fstatat(dirfd(search.dir), entry.d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
}

bool nextItem(DirectorySearch &search, DirectoryItem &item) {
    const dirent *entry = readdir(search.dir);
    if (entry == nullptr) {
        return false;
    }
    item.name = entry->d_name;
    item.isDirectory = isDirectory(search, *entry);
    item.outsideCodePage = false;
    return true;
}

} // namespace

DirectorySearch *findFirst(const char *pattern, DirectoryItem &item, bool &noMemory) {
    noMemory = false;
    const std::size_t length = std::strlen(pattern);
    const std::size_t suffix = sizeof PATTERN_SUFFIX - 1;
    if (length < suffix || std::strcmp(pattern + length - suffix, PATTERN_SUFFIX) != 0) {
        return nullptr;
    }
    char folder[FOLDER_SIZE];
    if (length - suffix >= sizeof folder) {
        return nullptr;
    }
    std::memcpy(folder, pattern, length - suffix);
    folder[length - suffix] = '\0';
    DIR *dir = opendir(folder);
    if (dir == nullptr) {
        return nullptr;
    }
    auto *search = new (std::nothrow) DirectorySearch{dir};
    if (search == nullptr) {
        closedir(dir);
        noMemory = true;
        return nullptr;
    }
    // A null return has already released everything, so the caller must not call findClose for it.
    if (!nextItem(*search, item)) {
        findClose(search);
        return nullptr;
    }
    return search;
}

bool findNext(DirectorySearch *search, DirectoryItem &item) {
    return nextItem(*search, item);
}

void findClose(DirectorySearch *search) {
    closedir(search->dir);
    delete search;
}

bool folderIdentity(const char *path, FileIdentity &identity) {
    return pathIdentity(path, identity);
}

} // namespace tarn::platform
