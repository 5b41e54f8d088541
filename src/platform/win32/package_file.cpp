#include "platform/package_file.h"

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/win32/handle_identity.h"

namespace tarn::platform {

namespace {

// Nothing at the path, or a file that is no folder.
Made holdsAFileOrNothing(const char *packagePath, PackageFile &file) {
    file.finalPath = packagePath;
    const DWORD attributes = GetFileAttributesA(packagePath);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILENAME_EXCED_RANGE) {
            return Made::NameTooLong;
        }
        return error == ERROR_FILE_NOT_FOUND ? Made::Yes : Made::No;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return Made::No;
    }
    FileIdentity old{};
    if (pathIdentity(packagePath, old)) {
        file.old = old;
    }
    return Made::Yes;
}

void splitFinalPath(PackageFile &file) {
    const std::size_t cut = file.finalPath.find_last_of("/\\:");
    // A drive ("C:x.zip") or a root ("C:\\x.zip", "\\x.zip") keeps its separator.
    const bool root = cut != std::string::npos &&
                      (file.finalPath[cut] == ':' || cut == 0 || file.finalPath[cut - 1] == ':');
    file.folder = cut == std::string::npos ? "." : file.finalPath.substr(0, root ? cut + 1 : cut);
    file.baseName = cut == std::string::npos ? file.finalPath : file.finalPath.substr(cut + 1);
}

// A name of the package's folder as a path.
std::string besidePackage(const PackageFile &file, const std::string &name) {
    return file.finalPath.substr(0, file.finalPath.size() - file.baseName.size()) + name;
}

// While the mark is set, the file goes when its last handle closes, also when the system closes
// it for a process that was killed.
bool markForDeletion(HANDLE handle, bool deleting) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = deleting ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition) != FALSE;
}

HANDLE streamHandle(std::FILE *stream) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

Made madeFromError(DWORD error) {
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
        return Made::NameTaken;
    }
    return error == ERROR_FILENAME_EXCED_RANGE ? Made::NameTooLong : Made::No;
}

// The replaced file's DACL, protected from inheritance as it was, on the package.
bool takeOverDacl(const PackageFile &file, HANDLE handle) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error =
        GetNamedSecurityInfoA(file.finalPath.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &descriptor);
    if (error == ERROR_FILE_NOT_FOUND) {
        return true; // gone meanwhile: the package is new after all
    }
    if (error != ERROR_SUCCESS) {
        return false;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    const SECURITY_INFORMATION what =
        DACL_SECURITY_INFORMATION |
        ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                            : UNPROTECTED_DACL_SECURITY_INFORMATION);
    error = SetSecurityInfo(handle, SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
    LocalFree(descriptor);
    return error == ERROR_SUCCESS;
}

std::wstring wideFrom(const std::string &text) {
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0) {
        MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), length);
    }
    return wide;
}

// Renames the open file itself onto the final path, replacing what is there: no name is looked
// up between the writing and the move. The system takes the full path in its own form.
bool renameByHandle(HANDLE handle, const std::string &finalPath) {
    const std::wstring wide = wideFrom(finalPath);
    const DWORD length = wide.empty() ? 0 : GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (length == 0) {
        return false;
    }
    std::wstring full(length, L'\0');
    full.resize(GetFullPathNameW(wide.c_str(), length, full.data(), nullptr));
    const std::wstring target = L"\\??\\" + full;
    const std::size_t nameBytes = target.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
    auto *rename = reinterpret_cast<FILE_RENAME_INFO *>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(rename->FileName, target.data(), nameBytes);
    return SetFileInformationByHandle(handle, FileRenameInfo, rename,
                                      static_cast<DWORD>(buffer.size())) != FALSE;
}

// The rename, tried again for a while when the file at the final path is open elsewhere without
// delete sharing: another pack of the same path holds its package from its own rename until its
// close, and a scanner or indexer holds a new file for a moment. A refusal that lasts is a failure.
bool renameReplacing(HANDLE handle, const std::string &finalPath) {
    constexpr int TRIES = 100;
    for (int tried = 1;; ++tried) {
        if (renameByHandle(handle, finalPath)) {
            return true;
        }
        const DWORD code = GetLastError();
        if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || tried == TRIES) {
            return false;
        }
        Sleep(10);
    }
}

} // namespace

Made openPackageTarget(const char *packagePath, PackageFile &file) {
    const Made made = holdsAFileOrNothing(packagePath, file);
    splitFinalPath(file);
    return made;
}

bool createUnnamed(PackageFile & /*file*/) {
    return false;
}

Made createExclusive(PackageFile &file, const std::string &name) {
    const std::string path = besidePackage(file, name);
    // CREATE_NEW: never a file that someone else made. Shared for reading alone, so that no one
    // renames, removes or writes it while it is ours.
    HANDLE handle =
        CreateFileA(path.c_str(), GENERIC_WRITE | DELETE | WRITE_DAC | READ_CONTROL,
                    FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return madeFromError(GetLastError());
    }
    // Where the mark cannot be set, a killed process leaves the file; later packs name it and
    // leave it alone.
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
            DeleteFileA(path.c_str());
        }
        return Made::No;
    }
    file.temporaryName = name;
    return Made::Yes;
}

Made nameUnnamed(PackageFile & /*file*/, bool /*atFinalPath*/) {
    return Made::No;
}

void startWriteback(std::FILE * /*stream*/) {}

bool readyPackage(PackageFile &file) {
    const HANDLE handle = streamHandle(file.stream);
    return std::fflush(file.stream) == 0 && std::ferror(file.stream) == 0 &&
           (!file.old || takeOverDacl(file, handle)) && FlushFileBuffers(handle) != FALSE;
}

bool finishPackage(PackageFile &file, bool keep) {
    if (file.stream == nullptr) {
        return false;
    }
    const HANDLE handle = streamHandle(file.stream);
    // The mark is cleared only once every byte is out, just before the move.
    bool kept = keep && markForDeletion(handle, false) && renameReplacing(handle, file.finalPath);
    const bool gone = kept || markForDeletion(handle, true);
    kept = std::fclose(file.stream) == 0 && kept;
    file.stream = nullptr;
    if (!gone) {
        DeleteFileA(besidePackage(file, file.temporaryName).c_str());
    }
    file.temporaryName.clear();
    return kept;
}

bool removeIfAbandoned(const PackageFile & /*file*/, const char * /*name*/) {
    return false;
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
