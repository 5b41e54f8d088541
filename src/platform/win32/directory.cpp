#include "platform/directory.h"

#include <windows.h>

#include <new>

#include "platform/package_file.h"

namespace tarn::platform {

struct DirectorySearch {
    HANDLE handle;
    WIN32_FIND_DATAA data;
};

namespace {

void fillItem(DirectorySearch &search, DirectoryItem &item) {
    item.name = search.data.cFileName;
    item.isDirectory = (search.data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

} // namespace

DirectorySearch *findFirst(const char *pattern, DirectoryItem &item, bool &noMemory) {
    auto *search = new (std::nothrow) DirectorySearch{};
    noMemory = search == nullptr;
    if (search == nullptr) {
        return nullptr;
    }
    search->handle = FindFirstFileA(pattern, &search->data);
    if (search->handle == INVALID_HANDLE_VALUE) {
        delete search;
        return nullptr;
    }
    fillItem(*search, item);
    return search;
}

bool findNext(DirectorySearch *search, DirectoryItem &item) {
    if (FindNextFileA(search->handle, &search->data) == FALSE) {
        return false;
    }
    fillItem(*search, item);
    return true;
}

void findClose(DirectorySearch *search) {
    FindClose(search->handle);
    delete search;
}

bool folderIdentity(const char *path, FileIdentity &identity) {
    return pathIdentity(path, identity);
}

} // namespace tarn::platform
