#include "platform/source_file.h"

#include <windows.h>

namespace tarn::platform {

struct SourceFile {
    HANDLE handle;
};

namespace {

constexpr DWORD MAX_READ = 1u << 30;

bool examine(HANDLE handle, std::uint64_t &length, FileIdentity *identity) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(handle, &information) == FALSE) {
        return false;
    }
    length =
        (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    if (identity != nullptr) {
        *identity = {information.dwVolumeSerialNumber,
                     (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) |
                         information.nFileIndexLow};
    }
    return true;
}

} // namespace

SourceFile *openSourceFile(const char *path, SourceInfo &info) {
    // The sharing of fopen's "rb": others may go on reading and writing the file.
    HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    if (GetFileType(handle) != FILE_TYPE_DISK || !examine(handle, info.length, &info.identity)) {
        CloseHandle(handle);
        return nullptr;
    }
    return new SourceFile{handle};
}

std::size_t readSourceFile(SourceFile *file, void *buffer, std::size_t size, bool &failed) {
    auto *bytes = static_cast<unsigned char *>(buffer);
    std::size_t got = 0;
    while (got < size) {
        const std::size_t left = size - got;
        DWORD count = 0;
        if (ReadFile(file->handle, bytes + got,
                     left < MAX_READ ? static_cast<DWORD>(left) : MAX_READ, &count,
                     nullptr) == FALSE) {
            failed = true;
            break;
        }
        if (count == 0) {
            break;
        }
        got += count;
    }
    return got;
}

bool currentSourceLength(SourceFile *file, std::uint64_t &length) {
    return examine(file->handle, length, nullptr);
}

void closeSourceFile(SourceFile *file) {
    CloseHandle(file->handle);
    delete file;
}

} // namespace tarn::platform
