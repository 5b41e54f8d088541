// Whether a port opens as the library opens it, and why not: missing, held by another program
// (another host of the library named), or refused.
#include <windows.h>

#include <cstdint>
#include <string>

#include "host.h"
#include "platform/win32/tarn_device_win32.h"

namespace tarn::cli {

bool portMissing(const std::string &path) {
    return probePort(path).state == PortState::Missing;
}

namespace {

// The file name of process `id`'s program, or empty when it cannot be asked.
std::string programOf(std::uint32_t id) {
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (process == nullptr) {
        return {};
    }
    char image[MAX_PATH];
    DWORD size = sizeof image;
    const bool named = ::QueryFullProcessImageNameA(process, 0, image, &size) != FALSE;
    ::CloseHandle(process);
    if (!named) {
        return {};
    }
    const std::string path(image, size);
    return path.substr(path.find_last_of("\\/") + 1);
}

// A port another host of the library holds: Wine lets a second open through, so the open below
// would not tell.
PortProbe claimedPort(const std::string &path, std::uint32_t holder) {
    PortProbe probe{PortState::Busy, {path + " is held by another program using tarn_device."}};
    if (holder != 0) {
        const std::string program = programOf(holder);
        probe.details.push_back("held by pid " + std::to_string(holder) +
                                (program.empty() ? "" : " (" + program + ")"));
    }
    probe.details.push_back("A serial port serves one link at a time: close the other tarn or "
                            "host tool, or disconnect it, and try again.");
    return probe;
}

} // namespace

PortProbe probePort(const std::string &path) {
    if (std::uint32_t holder = 0; ext::portClaimed(path, holder)) {
        return claimedPort(path, holder);
    }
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

} // namespace tarn::cli
