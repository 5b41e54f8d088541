// The directory search of the package walk, and the identity of a folder for spotting cycles.
#pragma once

#include "platform/file_identity.h"

namespace tarn::platform {

// One item of a folder listing, valid until the next call on the same search. `name` is the
// item's full name in the library's narrow form: on Windows the wide search's cFileName in the
// ANSI code page, converted without best fit; on posix d_name. `isDirectory`: Windows, the
// item's attributes carry FILE_ATTRIBUTE_DIRECTORY; posix, stat() (following links) says it is a
// directory, so a link to a folder is a folder. `outsideCodePage` (Windows only): the name has
// no ANSI form that converts back to exactly the same wide name; `name` is then not the item's
// name but its whole path (the folder's and the name) in UTF-8, to report it, and no narrow path
// can reach the item.
struct DirectoryItem {
    const char *name;
    bool isDirectory;
    bool outsideCodePage;
};

struct DirectorySearch;

// Starts the search of a folder from its pattern, the folder's path followed by "/*.*"
// (FindFirstFileW of its wide form; posix strips the "/*.*" and opens the folder with opendir).
// Fills `item` with the first item and returns the search, or returns nullptr when the folder
// cannot be listed (missing, not a folder, no access) or the search cannot be allocated; `noMemory`
// tells the last apart. The items include "." and "..". Host thread only.
DirectorySearch *findFirst(const char *pattern, DirectoryItem &item, bool &noMemory);

// Fills `item` with the next item (FindNextFileW; readdir) and returns true, or returns false at
// the end of the listing or on any failure. Items come in the platform's order, unsorted.
bool findNext(DirectorySearch *search, DirectoryItem &item);

// Ends the search (FindClose; closedir) and frees it.
void findClose(DirectorySearch *search);

// Ends a search however the code that walks it is left.
class SearchGuard {
public:
    explicit SearchGuard(DirectorySearch *search) : search_(search) {}
    ~SearchGuard() { findClose(search_); }
    SearchGuard(const SearchGuard &) = delete;
    SearchGuard &operator=(const SearchGuard &) = delete;

private:
    DirectorySearch *search_;
};

// Identifies a folder, links followed, so a folder reached twice is recognised. Returns false
// when the folder cannot be opened or examined.
bool folderIdentity(const char *path, FileIdentity &identity);

} // namespace tarn::platform
