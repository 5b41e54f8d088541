/*
 * Lists directory entries matching a pattern, identifies a folder by volume and file index, and
 * deletes a leftover package file. findFirst allocates the search that findNext advances and
 * findClose frees; a null result leaves nothing to close. Each step overwrites the search's single
 * find record, from which the item is filled.
 */
#include "platform/directory.h"

#include <windows.h>

#include <new>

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
    // Tells a failed allocation from a search that found nothing or could not start, since both
    // return null.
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
    // False means no more entries or an error alike; the search stays open and still needs
    // findClose.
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

bool folderIdentity(const char *path, FolderIdentity &identity) {
    // FILE_FLAG_BACKUP_SEMANTICS opens a folder; a junction or link is followed to its target.
    HANDLE folder = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL known = GetFileInformationByHandle(folder, &info);
    CloseHandle(folder);
    if (known == FALSE) {
        return false;
    }
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined:
    // high 1 and low 2 give 0x100000002.
    identity = {info.dwVolumeSerialNumber,
                (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    return true;
}

void removePartialPackage(const char *path) {
    const DWORD attributes = GetFileAttributesA(path);
    // Folders and reparse points such as symbolic links are left alone, as is a path whose
    // attributes cannot be read.
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
        DeleteFileA(path);
    }
}

} // namespace tarn::platform
