#include <windows.h>

#include <io.h>
#include <setupapi.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "bridge/tarn_device_ext.h"
#include "format.h"
#include "host.h"
#include "platform/win32/tarn_device_win32.h"

namespace tarn::cli {

bool isTerminal(std::FILE *stream) {
    return ::_isatty(::_fileno(stream)) != 0;
}

int terminalColumns(std::FILE *stream) {
    auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    CONSOLE_SCREEN_BUFFER_INFO info{};
    // A stream with no console behind it, such as a file or a pipe, has no window size, so the
    // result is 0 columns.
    if (handle == INVALID_HANDLE_VALUE || ::GetConsoleScreenBufferInfo(handle, &info) == 0) {
        return 0;
    }
    // Both edges are inclusive, hence the + 1: a window from column 0 to 119 is 120 wide.
    return info.srWindow.Right - info.srWindow.Left + 1;
}

namespace {

// Atomic because the handler writes it on one thread while the main thread reads it. 0 means no
// stop was asked for.
std::atomic<int> stopStatus{0};

// Runs on a thread the system starts for the event.
BOOL WINAPI recordStopRequest(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        stopStatus = 130;
        // TRUE marks the event as handled, so the default handler does not end the process and the
        // main thread can finish in order.
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        stopStatus = 143;
        // The process ends when this returns: give the main thread time to clean up.
        ::Sleep(4000);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

void catchStopRequests() {
    ::SetConsoleCtrlHandler(recordStopRequest, TRUE);
}

int stopRequestStatus() {
    return stopStatus;
}

void endByStopSignal() {}

bool pipeClosed(std::FILE * /*stream*/) {
    // A write to a closed pipe fails on Windows (no signal), and that failure is reported.
    return false;
}

std::string createTemporaryFile(const std::string &prefix, std::string &error) {
    char dir[MAX_PATH + 1];
    DWORD length = ::GetTempPathA(sizeof dir, dir);
    constexpr DWORD ATTEMPTS = 100;
    for (DWORD attempt = 0; length != 0 && length <= MAX_PATH && attempt < ATTEMPTS; ++attempt) {
        // The tick count plus the attempt varies the name: at tick 5000 the third try ends in
        // 5002.zip if the clock has not moved.
        std::string path = dir + prefix + std::to_string(::GetTickCount() + attempt) + ".zip";
        // CREATE_NEW fails when the name exists, so another process's file is never taken over.
        HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            ::CloseHandle(file);
            return path;
        }
        // Only a name already in use is worth another try; other errors end the loop.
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

DllLoad loadDll(const std::string &path, const std::vector<std::string> &exports) {
    DllLoad load{true, 0, {}};
    // A missing dependency is an error code here, not a dialog box.
    UINT previous = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = ::LoadLibraryA(path.c_str());
    // Read before SetErrorMode runs again, since a later system call may replace the last error.
    load.error = module == nullptr ? ::GetLastError() : 0;
    ::SetErrorMode(previous);
    if (module == nullptr) {
        return load;
    }
    for (const std::string &name : exports) {
        if (::GetProcAddress(module, name.c_str()) == nullptr) {
            load.missing.push_back(name);
        }
    }
    ::FreeLibrary(module);
    return load;
}

SharedObjectLoad loadSharedObject(const std::string & /*path*/,
                                  const std::vector<std::string> & /*exports*/) {
    return {};
}

std::string useDeviceTree(const std::string & /*root*/) {
    // applyGlobals prints any text returned here and ends with EXIT_USAGE.
    return "--root works on Linux only";
}

std::string useEnvironmentTree() {
    return {};
}

bool portMissing(const std::string &path) {
    // This opens the port for a moment. Busy and Failed both count as present.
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

Transport deviceTransport(std::uint8_t /*position*/) {
    return {};
}

std::optional<std::size_t> qualifyingDeviceCount(std::string &source) {
    source = "SetupAPI's present devices of the USB enumerator";
    HDEVINFO set =
        ::SetupDiGetClassDevsA(nullptr, "USB", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::size_t count = 0;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &device) != FALSE; ++i) {
        char description[256]{};
        if (::SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_DEVICEDESC, nullptr,
                                                reinterpret_cast<BYTE *>(description),
                                                sizeof description - 1, nullptr) != FALSE &&
            acceptedDescription(description)) {
            ++count;
        }
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return count;
}

bool cursorMoves(std::FILE *stream) {
    auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    DWORD mode = 0;
    return isTerminal(stream) && ::GetConsoleMode(handle, &mode) != FALSE &&
           ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != FALSE;
}

std::string ownProgram(const char *argv0) {
    char path[MAX_PATH + 1];
    DWORD length = ::GetModuleFileNameA(nullptr, path, sizeof path);
    return length == 0 || length >= sizeof path ? std::string(argv0) : std::string(path, length);
}

namespace {

// One argument as the C runtime's command-line parser reads it back: quoted where it has to
// be, backslashes doubled only before a quote.
std::string quotedArgument(const std::string &argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        return argument;
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, '\\');
    return quoted + "\"";
}

void closeHandle(std::intptr_t &handle) {
    if (handle != -1) {
        ::CloseHandle(reinterpret_cast<HANDLE>(handle));
        handle = -1;
    }
}

} // namespace

WorkerProcess::~WorkerProcess() {
    for (std::intptr_t *pipe : {&pipes_[0], &pipes_[1], &input_}) {
        closeHandle(*pipe);
    }
    if (process_ != -1) {
        wait();
    }
}

std::string WorkerProcess::start(const std::string &program,
                                 const std::vector<std::string> &arguments) {
    std::string commandLine = quotedArgument(program);
    for (const std::string &argument : arguments) {
        commandLine += " " + quotedArgument(argument);
    }
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    // Its stdout, its stderr, its stdin: the worker's ends alone are inherited.
    HANDLE readEnds[3]{};
    HANDLE writeEnds[3]{};
    for (int i = 0; i < 3; ++i) {
        if (::CreatePipe(&readEnds[i], &writeEnds[i], &inherited, 0) == FALSE) {
            return "no pipe: Windows error " + std::to_string(::GetLastError());
        }
        ::SetHandleInformation(i < 2 ? readEnds[i] : writeEnds[i], HANDLE_FLAG_INHERIT, 0);
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = readEnds[2];
    startup.hStdOutput = writeEnds[0];
    startup.hStdError = writeEnds[1];
    PROCESS_INFORMATION info{};
    // A process group of its own: the console's Ctrl-C reaches this process, which passes a
    // Ctrl-Break on to each worker once.
    BOOL started = ::CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                    CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &info);
    DWORD error = ::GetLastError();
    for (int i = 0; i < 2; ++i) {
        ::CloseHandle(writeEnds[i]);
        pipes_[i] = reinterpret_cast<std::intptr_t>(readEnds[i]);
    }
    ::CloseHandle(readEnds[2]);
    input_ = reinterpret_cast<std::intptr_t>(writeEnds[2]);
    if (started == FALSE) {
        for (std::intptr_t *pipe : {&pipes_[0], &pipes_[1], &input_}) {
            closeHandle(*pipe);
        }
        return "Windows error " + std::to_string(error);
    }
    ::CloseHandle(info.hThread);
    process_ = reinterpret_cast<std::intptr_t>(info.hProcess);
    id_ = info.dwProcessId;
    return {};
}

std::size_t WorkerProcess::read(bool errorStream, char *buffer, std::size_t size) {
    DWORD got = 0;
    if (::ReadFile(reinterpret_cast<HANDLE>(pipes_[errorStream ? 1 : 0]), buffer,
                   static_cast<DWORD>(size), &got, nullptr) == FALSE) {
        return 0; // ERROR_BROKEN_PIPE: the worker has ended
    }
    return got;
}

void WorkerProcess::stop(bool /*terminate*/) {
    // The worker's stdin ends (stopWhenInputCloses); a Ctrl-Break as well where the console
    // delivers it to another process group. Either is one stop request, said once.
    if (process_ != -1) {
        closeHandle(input_);
        ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, id_);
    }
}

namespace {

// Reads the worker's stdin to its end, then records a stop request as Ctrl-C does.
DWORD WINAPI stopAtEndOfInput(void *handle) {
    char byte = 0;
    DWORD got = 0;
    while (::ReadFile(static_cast<HANDLE>(handle), &byte, 1, &got, nullptr) != FALSE && got > 0) {
    }
    int none = 0;
    stopStatus.compare_exchange_strong(none, 130);
    return 0;
}

} // namespace

void stopWhenInputCloses() {
    ::CloseHandle(
        ::CreateThread(nullptr, 0, stopAtEndOfInput, ::GetStdHandle(STD_INPUT_HANDLE), 0, nullptr));
}

int WorkerProcess::wait() {
    auto process = reinterpret_cast<HANDLE>(process_);
    process_ = -1;
    ::WaitForSingleObject(process, INFINITE);
    DWORD status = 1;
    ::GetExitCodeProcess(process, &status);
    ::CloseHandle(process);
    return static_cast<int>(status);
}

std::vector<std::string> noDeviceHints() {
    return {"The library lists the present USB devices whose device description is "
            "\"Qivra USB Debug\" or \"Dorvik(R)Velto\".",
            "Device Manager shows what is attached; check the cable (a charge-only cable "
            "carries no data) and that the device driver is installed."};
}

} // namespace tarn::cli
