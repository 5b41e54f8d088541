// Ctrl-C and the console's other stop events, and in a rack's worker the end of its stdin: each
// recorded as a stop request.
#include <windows.h>

#include <atomic>

#include "host.h"

namespace tarn::cli {

namespace {

std::atomic<int> stopStatus{0};

// Runs on a thread the system starts for the event.
BOOL WINAPI recordStopRequest(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        stopStatus = 130;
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

} // namespace tarn::cli
