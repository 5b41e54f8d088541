#include "platform/source_file.h"

#include <windows.h>

#include <new>

#include "platform/win32/handle_identity.h"
#include "platform/win32/wide_names.h"

namespace tarn::platform {

struct SourceFile {
    HANDLE handle;
};

namespace {

// ReadFile counts in 32 bits while size_t may be wider, so large reads are split: 3 GiB takes at
// least three requests.
constexpr DWORD MAX_READ = 1u << 30;
constexpr ULONG FILE_INTERNAL_INFORMATION_CLASS = 6;

// Has the layout of NT's IO_STATUS_BLOCK, which the query writes into.
struct IoStatus {
    void *pointer;
    ULONG_PTR information;
};
using QueryInformationFile = LONG(WINAPI *)(HANDLE, IoStatus *, void *, ULONG, ULONG);

// ntdll's NtQueryInformationFile, looked up once: the file index alone, without the volume
// serial number that GetFileInformationByHandle also fetches.
QueryInformationFile queryInformationFile() {
    // Null when the export is not found; fileIndex then reports false and isSourceFile relies on
    // the full comparison alone.
    static const auto query = reinterpret_cast<QueryInformationFile>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationFile")));
    return query;
}

bool fileIndex(HANDLE handle, std::uint64_t &index) {
    const QueryInformationFile query = queryInformationFile();
    IoStatus status{};
    LARGE_INTEGER internal{};
    // A negative NTSTATUS is a warning or an error.
    if (query == nullptr ||
        query(handle, &status, &internal, sizeof internal, FILE_INTERNAL_INFORMATION_CLASS) < 0) {
        return false;
    }
    index = static_cast<std::uint64_t>(internal.QuadPart);
    return true;
}

bool lengthOf(HANDLE handle, std::uint64_t &length) {
    LARGE_INTEGER size{};
    if (GetFileSizeEx(handle, &size) == FALSE || size.QuadPart < 0) {
        return false;
    }
    length = static_cast<std::uint64_t>(size.QuadPart);
    return true;
}

} // namespace

SourceFile *openSourceFile(const char *path, std::uint64_t &length) {
    // By its wide name: the walk gives only paths whose names convert back exactly. The sharing
    // of fopen's "rb": others may go on reading and writing the file.
    wchar_t wide[WIDE_PATH_SIZE];
    if (!widePath(path, wide)) {
        return nullptr;
    }
    HANDLE handle = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    if (GetFileType(handle) != FILE_TYPE_DISK || !lengthOf(handle, length)) {
        CloseHandle(handle);
        return nullptr;
    }
    auto *file = new (std::nothrow) SourceFile{handle};
    if (file == nullptr) {
        CloseHandle(handle);
    }
    return file;
}

// The cheap index query can only rule a file out. Indexes are unique within one volume only, so a
// match, like a failed query, still goes on to compare the volume as well.
bool isSourceFile(SourceFile *file, const FileIdentity &identity) {
    std::uint64_t index = 0;
    if (fileIndex(file->handle, index) && index != identity.file) {
        return false;
    }
    FileIdentity full{};
    return handleIdentity(file->handle, full) && full == identity;
}

// Loops until the buffer is full, the file ends or a read fails, and returns the bytes obtained
// even after a failure. `failed` is set on error but never cleared here, so the caller must start
// it at false.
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
        // A successful read of zero bytes is the end of the file: the result is then short with
        // `failed` untouched.
        if (count == 0) {
            break;
        }
        got += count;
    }
    return got;
}

// Asks the system again, so growth or truncation since the open shows up.
bool currentSourceLength(SourceFile *file, std::uint64_t &length) {
    return lengthOf(file->handle, length);
}

void closeSourceFile(SourceFile *file) {
    CloseHandle(file->handle);
    delete file;
}

} // namespace tarn::platform
