#include <windows.h>

#include <io.h>

#include "host.h"

namespace tarn::cli {

bool isTerminal(std::FILE *stream) {
    return ::_isatty(::_fileno(stream)) != 0;
}

bool useDeviceTree(const std::string & /*root*/) {
    return false;
}

PortProbe probePort(const std::string &path) {
    HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
        return {PortState::Free, {path + " opens for reading and writing."}};
    }
    DWORD error = ::GetLastError();
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return {PortState::Missing,
                {path + " does not exist (error " + std::to_string(error) +
                     "): the device is unplugged or its driver is not installed.",
                 "Device Manager, under Ports (COM & LPT), shows the ports there are."}};
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return {PortState::Busy,
                {path + " is held by another program (error " + std::to_string(error) + ").",
                 "A serial port opens for one program at a time: close the terminal program, "
                 "another tarn or the host tool that holds it."}};
    default:
        return {PortState::Failed,
                {path + " does not open: Windows error " + std::to_string(error) + "."}};
    }
}

std::vector<std::string> noDeviceHints() {
    return {"The library lists the present USB devices whose device description is "
            "\"Qivra USB Debug\" or \"Dorvik(R)Velto\".",
            "Device Manager shows what is attached; check the cable (a charge-only cable "
            "carries no data) and that the device driver is installed."};
}

} // namespace tarn::cli
