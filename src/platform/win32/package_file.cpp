#include "platform/package_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstring>

#include "platform/win32/handle_identity.h"

namespace tarn::platform {

namespace {

constexpr int NAME_ATTEMPTS = 100;
std::atomic<unsigned> nameCounter{0};

// Nothing at the path, or a file that is no folder.
bool holdsAFileOrNothing(const char *packagePath, PackageFile &file) {
    file.finalPath = packagePath;
    const DWORD attributes = GetFileAttributesA(packagePath);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return false;
    }
    FileIdentity old{};
    if (pathIdentity(packagePath, old)) {
        file.old = old;
    }
    return true;
}

void splitFinalPath(PackageFile &file) {
    const std::size_t cut = file.finalPath.find_last_of("/\\:");
    // A drive ("C:x.zip") or a root ("C:\\x.zip", "\\x.zip") keeps its separator.
    const bool root = cut != std::string::npos &&
                      (file.finalPath[cut] == ':' || cut == 0 || file.finalPath[cut - 1] == ':');
    file.folder = cut == std::string::npos ? "." : file.finalPath.substr(0, root ? cut + 1 : cut);
    file.baseName = cut == std::string::npos ? file.finalPath : file.finalPath.substr(cut + 1);
}

// While the mark is set, the file goes when its last handle closes, also when the system closes
// it for a process that was killed.
bool markForDeletion(HANDLE handle, bool deleting) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = deleting ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition) != FALSE;
}

HANDLE createNamed(PackageFile &file) {
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        file.temporaryPath = file.finalPath + ".tarn-" + std::to_string(GetCurrentProcessId()) +
                             "-" + std::to_string(nameCounter++);
        // CREATE_NEW: never a file that someone else made; the sharing of fopen's "wb".
        HANDLE handle = CreateFileA(file.temporaryPath.c_str(), GENERIC_WRITE | DELETE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) {
            return handle;
        }
    }
    return INVALID_HANDLE_VALUE;
}

HANDLE streamHandle(std::FILE *stream) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

} // namespace

bool createTemporaryPackage(const char *packagePath, PackageFile &file) {
    if (!holdsAFileOrNothing(packagePath, file)) {
        return false;
    }
    splitFinalPath(file);
    HANDLE handle = createNamed(file);
    if (handle == INVALID_HANDLE_VALUE) {
        file.temporaryPath.clear();
        return false;
    }
    // Where the mark cannot be set, a killed process leaves the file, and the next package of
    // the same path removes it.
    const bool marked = markForDeletion(handle, true);
    const int descriptor =
        _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(handle);
    } else if (!handleIdentity(handle, file.temporary) ||
               (file.stream = _fdopen(descriptor, "wb")) == nullptr) {
        _close(descriptor);
    }
    if (file.stream == nullptr) {
        if (!marked) {
            DeleteFileA(file.temporaryPath.c_str());
        }
        file.temporaryPath.clear();
        return false;
    }
    return true;
}

bool finishPackage(PackageFile &file, bool keep) {
    // The mark is cleared only once every byte is out, just before the move.
    bool kept = keep && std::fflush(file.stream) == 0 && std::ferror(file.stream) == 0 &&
                markForDeletion(streamHandle(file.stream), false);
    kept = std::fclose(file.stream) == 0 && kept;
    file.stream = nullptr;
    kept = kept && MoveFileExA(file.temporaryPath.c_str(), file.finalPath.c_str(),
                               MOVEFILE_REPLACE_EXISTING) != FALSE;
    if (!kept) {
        DeleteFileA(file.temporaryPath.c_str());
    }
    file.temporaryPath.clear();
    return kept;
}

bool pathIdentity(const char *path, FileIdentity &identity) {
    // FILE_FLAG_BACKUP_SEMANTICS opens a folder too; a junction or link is followed to its
    // target.
    HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool known = handleIdentity(handle, identity);
    CloseHandle(handle);
    return known;
}

bool sameFileName(const char *a, const char *b) {
    return CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a, -1, b, -1) == CSTR_EQUAL;
}

bool processRunning(std::uint32_t processId) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, processId);
    if (process == nullptr) {
        // A process we may not open runs; one that is gone has no id to open.
        return GetLastError() == ERROR_ACCESS_DENIED;
    }
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

std::uint32_t currentProcessId() {
    return GetCurrentProcessId();
}

} // namespace tarn::platform
