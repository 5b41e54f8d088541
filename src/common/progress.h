// An internal progress hook for tools linked with the library's code (the CLI's progress bars).
// The shipped exports never set it; with none set, reporting costs one pointer test. Tests use it
// too, to act at a chosen step (a package that shrinks after its first piece is sent).
#pragma once

#include <cstdint>

namespace tarn {

// Why a package was given up at a limit of the format or of the walk.
enum class PackStop {
    SourceTooLarge,  // a source file of 2 GiB or more; the path is the file's
    TooManyEntries,  // a 65,536th entry; the path is that entry's archive name
    PathTooLong,     // a path, pattern or archive name over 1023 bytes; the path is that text
    PackageTooLarge, // the package would reach 2 GiB; no path
    WalkFailed,      // a folder could not be searched for lack of memory; the folder's path
    // (Windows) a name with no exact form in the ANSI code page; the item's path in UTF-8, as
    // the narrow path cannot name it
    NameOutsideCodePage,
    NameTooLong, // the package's name (with a temporary name's suffix) is longer than its
                 // file system takes; the package path
};

class ProgressObserver {
public:
    // A file entry of a package was written: its archive name and source size in bytes.
    virtual void packedFile(const char *entryName, std::uint64_t bytes) = 0;
    // Part of an install's package was written to the link.
    virtual void sentBytes(std::uint64_t sent, std::uint64_t total) = 0;
    // The source file at this disk path could not be opened or read, or changed while it was
    // read; the package fails.
    virtual void unreadableFile(const char *diskPath) { (void)diskPath; }
    // The folder at this disk path could not be listed; it is packed as an empty folder.
    virtual void unlistableFolder(const char *diskPath) { (void)diskPath; }
    // The package stops at a limit; it fails. Reported once, in walk order.
    virtual void packStopped(PackStop why, const char *path) {
        (void)why;
        (void)path;
    }
    // A file of the tree that is the package being replaced, reached by another name (a hard
    // link or a link to it); it is left out.
    virtual void passedOverPackage(const char *diskPath) { (void)diskPath; }
    // An item beside the package whose name has a temporary package's form but which is not
    // provably an abandoned one of this code's (a live pack's, another user's, a copy): it is
    // neither removed nor packed. Once per item, before the walk.
    virtual void keptLookalike(const char *diskPath) { (void)diskPath; }
    // A file whose length reads as 0 though reading it gives bytes (procfs); it is packed empty.
    virtual void readsAsEmpty(const char *diskPath) { (void)diskPath; }
    // `bytes` more of the file entries' sources went into the package, reported in walk order
    // as the entries are written. False abandons the package as a read failure would (a tool's
    // Ctrl-C): it is removed and the result is CREATE_PACKAGE.
    virtual bool readSourceBytes(std::uint64_t /*bytes*/) { return true; }
    // TARN_PACK_THREADS holds `value`, which is no worker count from 1 to 256: the pack uses
    // `workers` instead, one per processor the process may use.
    virtual void ignoredPackThreads(const char *value, unsigned workers) {
        (void)value;
        (void)workers;
    }
    // Asked before each piece of an install's package. False sends no more pieces (a tool's
    // Ctrl-C, about to close the link), so a closed link does not get the rest piece by piece.
    virtual bool keepSending() { return true; }

protected:
    ~ProgressObserver() = default;
};

// Host thread only. nullptr removes the observer.
void setProgressObserver(ProgressObserver *observer);
ProgressObserver *progressObserver();

} // namespace tarn
