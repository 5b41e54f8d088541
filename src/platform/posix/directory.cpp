#include "platform/directory.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "platform/package_file.h"

namespace tarn::platform {

struct DirectorySearch {
    DIR *dir;
    std::string folder;
};

namespace {

constexpr char PATTERN_SUFFIX[] = "/*.*";

bool isDirectory(const DirectorySearch &search, const dirent &entry) {
    // d_type spares a stat for plain files and folders; links and unknown types are resolved
    // with stat, which follows links as the Windows search reports the target.
    if (entry.d_type == DT_DIR) {
        return true;
    }
    if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) {
        return false;
    }
    const std::string path = search.folder + "/" + entry.d_name;
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool nextItem(DirectorySearch &search, DirectoryItem &item) {
    const dirent *entry = readdir(search.dir);
    if (entry == nullptr) {
        return false;
    }
    item.name = entry->d_name;
    item.isDirectory = isDirectory(search, *entry);
    return true;
}

} // namespace

DirectorySearch *findFirst(const char *pattern, DirectoryItem &item) {
    const std::size_t length = std::strlen(pattern);
    const std::size_t suffix = sizeof PATTERN_SUFFIX - 1;
    if (length < suffix || std::strcmp(pattern + length - suffix, PATTERN_SUFFIX) != 0) {
        return nullptr;
    }
    std::string folder(pattern, length - suffix);
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return nullptr;
    }
    auto *search = new DirectorySearch{dir, std::move(folder)};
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
