// The worker processes of a rack (a process group each, stdin closed to stop them), and the path
// of this program to start them from.
#include <windows.h>

#include <cstdint>
#include <string>

#include "host.h"

namespace tarn::cli {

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

int WorkerProcess::wait() {
    auto process = reinterpret_cast<HANDLE>(process_);
    process_ = -1;
    ::WaitForSingleObject(process, INFINITE);
    DWORD status = 1;
    ::GetExitCodeProcess(process, &status);
    ::CloseHandle(process);
    return static_cast<int>(status);
}

} // namespace tarn::cli
