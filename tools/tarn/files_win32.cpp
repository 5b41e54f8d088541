// The files tarn makes beside the library's: temporary packages, which keep their names here.
#include <windows.h>

#include <string>

#include "host.h"

namespace tarn::cli {

std::string createTemporaryFile(const std::string &prefix, std::string &error) {
    char dir[MAX_PATH + 1];
    DWORD length = ::GetTempPathA(sizeof dir, dir);
    constexpr DWORD ATTEMPTS = 100;
    for (DWORD attempt = 0; length != 0 && length <= MAX_PATH && attempt < ATTEMPTS; ++attempt) {
        std::string path = dir + prefix + std::to_string(::GetTickCount() + attempt) + ".zip";
        HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            ::CloseHandle(file);
            return path;
        }
        if (::GetLastError() != ERROR_FILE_EXISTS) {
            break;
        }
    }
    error = "no temporary file: Windows error " + std::to_string(::GetLastError());
    return {};
}

// A package being installed is opened again by the library: a file marked for deletion cannot
// be, so the name stays until tarn removes it.
std::string unnameFile(const std::string &path) {
    return path;
}

std::string packageDestination(const std::string &path) {
    return path;
}

} // namespace tarn::cli
