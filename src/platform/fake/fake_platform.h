// Test controls of the fake platform. Tests link the fake in place of win32/ or posix/ and script
// it through these calls; the library code never includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/directory.h"
#include "platform/thread.h"

namespace tarn::fake {

// --- clock -------------------------------------------------------------------------------------
// The fake tick starts at 0 and moves only when a test sets or advances it, or when sleepMs runs
// (it advances by the pause and yields for a moment of real time).
void setTick(std::uint32_t tick);
void advanceTick(std::uint32_t milliseconds);

// --- threads -----------------------------------------------------------------------------------
struct ThreadStart {
    platform::ThreadEntry entry;
    void *argument;
};
// How many times startThread ran, and what it was given last.
int threadStarts();
ThreadStart lastThreadStart();
// When false (the default), startThread records its call and starts nothing, so tests can drive
// the receiver by hand; when true it also starts a real detached thread.
void setRunThreads(bool run);

// --- package walk and source files -------------------------------------------------------------
// The fake directory search knows only scripted folders; any other folder cannot be listed. A
// folder is named by its disk path as the walk forms it (the pattern without "/*.*"). Each folder
// has a distinct identity unless a test gives two the same one. Source files are the real files;
// opening or reading one of them can be made to fail. Host thread only.
struct ListedItem {
    std::string name;
    bool isDirectory;
};
void setListing(const std::string &folder, std::vector<ListedItem> items);
void setFolderIdentity(const std::string &folder, platform::FolderIdentity identity);
void failOpenOf(const std::string &path);
// Reads of `path` deliver its first `bytes` bytes and then fail.
void failReadOf(const std::string &path, std::size_t bytes);
// The next `count` startDeflate calls return Z_MEM_ERROR.
void failDeflateInit(int count);
// Paths given to removePartialPackage (which removes regular files as the real layers do).
const std::vector<std::string> &removedPackages();
// Forgets every listing, identity and failure above.
void resetPackageFakes();

} // namespace tarn::fake
