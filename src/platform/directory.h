// The directory search of the package walk, and the identity of a folder for spotting cycles.
#pragma once

#include "platform/file_identity.h"

namespace tarn::platform {

// One item of a folder listing. `name` is the item's full name as the narrow search returns it
// (cFileName on Windows, d_name on posix), valid until the next call on the same search.
// `isDirectory`: Windows, the item's attributes carry FILE_ATTRIBUTE_DIRECTORY; posix, stat()
// (following links) says it is a directory, so a link to a folder is a folder.
struct DirectoryItem {
    const char *name;
    bool isDirectory;
};

struct DirectorySearch;

// Starts the search of a folder from its pattern, the folder's path followed by "/*.*"
// (FindFirstFileA; posix strips the "/*.*" and opens the folder with opendir). Fills `item` with
// the first item and returns the search, or returns nullptr when the folder cannot be listed
// (missing, not a folder, no access) or the search cannot be allocated; `noMemory` tells the
// last apart. The items include "." and "..". Host thread only.
DirectorySearch *findFirst(const char *pattern, DirectoryItem &item, bool &noMemory);

// Fills `item` with the next item (FindNextFileA; readdir) and returns true, or returns false at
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
