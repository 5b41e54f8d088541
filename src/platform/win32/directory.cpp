#include "platform/directory.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <memory>
#include <new>
#include <string>

#include "platform/package_file.h"
#include "platform/win32/wide_names.h"

namespace tarn::platform {

namespace {

constexpr std::size_t PATTERN_SUFFIX_LENGTH = 4; // "/*.*"
// A name of MAX_PATH - 1 UTF-16 units takes at most 3 bytes per unit in any code page.
constexpr int NAME_SIZE = 3 * MAX_PATH;

} // namespace

// The search runs on wide names, so each name is seen as the system keeps it and converted
// without best fit: the narrow search would hand back a look-alike (U+FF3C as "\", "Ω" as "O")
// that opens another file.
struct DirectorySearch {
    HANDLE handle = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW data{};
    char name[NAME_SIZE]{};
    wchar_t back[MAX_PATH]{};
    // The folder's path in UTF-8, and room to name an item below it that cannot convert; kept
    // with capacity for any name, so no item needs memory.
    std::string folder;
    std::string reported;
};

namespace {

// UTF-8 has no best fit and refuses the flag; every other code page Windows can run in takes it.
DWORD noBestFit() {
    return GetACP() == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
}

// The name's ANSI form into search.name, true when it comes back to exactly the same wide name
// (a character the code page lacks becomes the default character, which does not).
bool convertName(DirectorySearch &search) {
    const wchar_t *wide = search.data.cFileName;
    return WideCharToMultiByte(CP_ACP, noBestFit(), wide, -1, search.name, NAME_SIZE, nullptr,
                               nullptr) > 0 &&
           MultiByteToWideChar(CP_ACP, 0, search.name, -1, search.back, MAX_PATH) > 0 &&
           std::wcscmp(search.back, wide) == 0;
}

void fillItem(DirectorySearch &search, DirectoryItem &item) {
    item.outsideCodePage = !convertName(search);
    item.name = search.name;
    if (item.outsideCodePage) {
        if (WideCharToMultiByte(CP_UTF8, 0, search.data.cFileName, -1, search.name, NAME_SIZE,
                                nullptr, nullptr) <= 0) {
            search.name[0] = '\0';
        }
        // Within the capacity reserved at the start: no allocation.
        search.reported.assign(search.folder).append("/").append(search.name);
        item.name = search.reported.c_str();
    }
    item.isDirectory = (search.data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string utf8From(const wchar_t *wide, std::size_t size) {
    std::string text(3 * size + 1, '\0');
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(size), text.data(),
                                           static_cast<int>(text.size()), nullptr, nullptr);
    text.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return text;
}

} // namespace

DirectorySearch *findFirst(const char *pattern, DirectoryItem &item, bool &noMemory) {
    noMemory = false;
    wchar_t widePattern[WIDE_PATH_SIZE];
    if (!widePath(pattern, widePattern)) {
        return nullptr;
    }
    std::unique_ptr<DirectorySearch> search;
    try {
        // Everything that needs memory comes before the search starts, so none is left open.
        search = std::make_unique<DirectorySearch>();
        const std::size_t length = std::wcslen(widePattern);
        search->folder = utf8From(widePattern, length - std::min(length, PATTERN_SUFFIX_LENGTH));
        search->reported.reserve(search->folder.size() + 1 + NAME_SIZE);
    } catch (const std::bad_alloc &) {
        noMemory = true;
        return nullptr;
    }
    search->handle = FindFirstFileW(widePattern, &search->data);
    if (search->handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    fillItem(*search, item);
    return search.release();
}

bool findNext(DirectorySearch *search, DirectoryItem &item) {
    if (FindNextFileW(search->handle, &search->data) == FALSE) {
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
