#include "platform/win32/port_claim.h"

#include <cctype>
#include <cstring>

namespace tarn::platform::win32 {

namespace {

// The holder's process id, read from the claim's one value.
std::uint32_t holderOf(HANDLE claim) {
    const void *view = MapViewOfFile(claim, FILE_MAP_READ, 0, 0, sizeof(std::uint32_t));
    if (view == nullptr) {
        return 0;
    }
    std::uint32_t holder = 0;
    std::memcpy(&holder, view, sizeof holder);
    (void)UnmapViewOfFile(view);
    return holder;
}

void writeHolder(HANDLE claim) {
    void *view = MapViewOfFile(claim, FILE_MAP_WRITE, 0, 0, sizeof(std::uint32_t));
    if (view == nullptr) {
        return;
    }
    const std::uint32_t self = GetCurrentProcessId();
    std::memcpy(view, &self, sizeof self);
    (void)UnmapViewOfFile(view);
}

} // namespace

bool claimName(const char *path, char (&name)[64]) {
    static constexpr char PREFIX[] = "Local\\tarn_device-";
    const char *slash = std::strrchr(path, '\\');
    const char *port = slash != nullptr ? slash + 1 : path;
    const std::size_t length = std::strlen(port);
    if (length == 0 || sizeof PREFIX + length > sizeof name) {
        return false;
    }
    std::memcpy(name, PREFIX, sizeof PREFIX - 1);
    for (std::size_t at = 0; at <= length; ++at) { // the terminator too
        name[sizeof PREFIX - 1 + at] =
            static_cast<char>(std::toupper(static_cast<unsigned char>(port[at])));
    }
    return true;
}

HANDLE claimPort(const char *path, std::uint32_t &holder) {
    holder = 0;
    char name[64];
    if (!claimName(path, name)) {
        return nullptr;
    }
    // Of two claims at once exactly one creates the object; the other finds it.
    HANDLE claim = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      sizeof(std::uint32_t), name);
    if (claim == nullptr) {
        return nullptr;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        holder = holderOf(claim);
        CloseHandle(claim);
        return nullptr;
    }
    writeHolder(claim);
    return claim;
}

bool portClaimed(const char *path, std::uint32_t &holder) {
    holder = 0;
    char name[64];
    if (!claimName(path, name)) {
        return false;
    }
    HANDLE claim = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
    if (claim == nullptr) {
        return false;
    }
    holder = holderOf(claim);
    CloseHandle(claim);
    return true;
}

} // namespace tarn::platform::win32
