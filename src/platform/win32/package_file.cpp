#include "platform/package_file.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <atomic>
#include <cerrno>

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

} // namespace

bool createTemporaryPackage(const char *packagePath, PackageFile &file) {
    if (!holdsAFileOrNothing(packagePath, file)) {
        return false;
    }
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        file.temporaryPath = file.finalPath + ".tarn-" + std::to_string(GetCurrentProcessId()) +
                             "-" + std::to_string(nameCounter++);
        // _O_EXCL: never a file that someone else made.
        const int descriptor =
            _open(file.temporaryPath.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                  _S_IREAD | _S_IWRITE);
        if (descriptor < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return false;
        }
        const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
        if (!handleIdentity(handle, file.temporary) ||
            (file.stream = _fdopen(descriptor, "wb")) == nullptr) {
            _close(descriptor);
            DeleteFileA(file.temporaryPath.c_str());
            return false;
        }
        return true;
    }
    return false;
}

bool replaceWithPackage(const PackageFile &file) {
    return MoveFileExA(file.temporaryPath.c_str(), file.finalPath.c_str(),
                       MOVEFILE_REPLACE_EXISTING) != FALSE;
}

void removeTemporaryPackage(const PackageFile &file) {
    DeleteFileA(file.temporaryPath.c_str());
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

} // namespace tarn::platform
