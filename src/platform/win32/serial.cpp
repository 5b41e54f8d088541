#include "platform/serial.h"

#include <windows.h>

#include <cstdio>
#include <initializer_list>
#include <new>

namespace tarn::platform {

struct Transfer {
    OVERLAPPED overlapped;
};

namespace {
HANDLE asHandle(PortHandle port) {
    return reinterpret_cast<HANDLE>(port);
}
} // namespace

void formatDevicePath(char (&path)[DEVICE_PATH_SIZE], const char *portName) {
    sprintf_s(path, DEVICE_PATH_SIZE, "\\\\.\\%s", portName);
}

PortHandle openPort(const char *path) {
    HANDLE port = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    return reinterpret_cast<PortHandle>(port);
}

void raiseDtr(PortHandle port) {
    DCB settings{};
    (void)GetCommState(asHandle(port), &settings);
    settings.fDtrControl = DTR_CONTROL_ENABLE;
    (void)SetCommState(asHandle(port), &settings);
}

Transfer *createTransfer() {
    auto *transfer = new (std::nothrow) Transfer{};
    if (transfer == nullptr) {
        return nullptr;
    }
    // Manual reset, not signalled. Without an event the starts below fail at once.
    transfer->overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return transfer;
}

void destroyTransfer(Transfer *transfer) {
    if (transfer->overlapped.hEvent != nullptr) {
        CloseHandle(transfer->overlapped.hEvent);
    }
    delete transfer;
}

namespace {
// A record may serve one operation after another: every field but the event starts at zero. The
// event stays as the last operation left it, signalled: WriteFile and ReadFile reset it as they
// begin, so it cannot end the next one's wait early.
void clearRecord(Transfer &transfer) {
    const HANDLE event = transfer.overlapped.hEvent;
    transfer.overlapped = OVERLAPPED{};
    transfer.overlapped.hEvent = event;
}
} // namespace

bool startWrite(PortHandle port, const void *buffer, std::uint32_t length, Transfer *transfer) {
    clearRecord(*transfer);
    if (transfer->overlapped.hEvent == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    DWORD moved = 0;
    return WriteFile(asHandle(port), buffer, length, &moved, &transfer->overlapped) != FALSE;
}

bool startRead(PortHandle port, void *buffer, std::uint32_t length, Transfer *transfer) {
    clearRecord(*transfer);
    if (transfer->overlapped.hEvent == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    DWORD moved = 0;
    return ReadFile(asHandle(port), buffer, length, &moved, &transfer->overlapped) != FALSE;
}

std::uint32_t lastError() {
    return GetLastError();
}

void waitTransfer(Transfer *transfer) {
    (void)WaitForSingleObject(transfer->overlapped.hEvent, INFINITE);
}

bool transferResult(PortHandle port, Transfer *transfer) {
    DWORD moved = 0;
    return GetOverlappedResult(asHandle(port), &transfer->overlapped, &moved, FALSE) != FALSE;
}

bool bytesWaiting(PortHandle port, std::uint32_t &count) {
    DWORD errors = 0;
    COMSTAT status{};
    if (ClearCommError(asHandle(port), &errors, &status) == FALSE) {
        return false;
    }
    count = status.cbInQue;
    return true;
}

// The receiver's: its raise, and the record of its wait for input (one wait is over before the
// next begins, so one record serves them all).
struct Wakeup {
    HANDLE event; // auto-reset: a wait takes the raise
    OVERLAPPED input;
};

Wakeup *createWakeup() {
    auto *wakeup = new (std::nothrow) Wakeup{};
    if (wakeup == nullptr) {
        return nullptr;
    }
    wakeup->event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    wakeup->input.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (wakeup->event == nullptr || wakeup->input.hEvent == nullptr) {
        destroyWakeup(wakeup);
        return nullptr;
    }
    return wakeup;
}

void destroyWakeup(Wakeup *wakeup) {
    if (wakeup == nullptr) {
        return;
    }
    for (const HANDLE event : {wakeup->event, wakeup->input.hEvent}) {
        if (event != nullptr) {
            CloseHandle(event);
        }
    }
    delete wakeup;
}

void raiseWakeup(Wakeup *wakeup) {
    if (wakeup != nullptr) {
        (void)SetEvent(wakeup->event);
    }
}

void awaitWakeup(Wakeup *wakeup, std::uint32_t milliseconds) {
    if (wakeup == nullptr) {
        Sleep(milliseconds);
        return;
    }
    (void)WaitForSingleObject(wakeup->event, milliseconds);
}

std::uint32_t awaitInput(PortHandle port, Wakeup *wakeup, std::uint32_t milliseconds,
                         std::uint8_t &byte) {
    if (wakeup == nullptr) {
        Sleep(milliseconds);
        return 0;
    }
    OVERLAPPED &record = wakeup->input;
    const HANDLE inputEvent = record.hEvent;
    record = OVERLAPPED{};
    record.hEvent = inputEvent;
    DWORD got = 0;
    bool endedByItself = true;
    if (ReadFile(asHandle(port), &byte, 1, &got, &record) == FALSE) {
        if (GetLastError() != ERROR_IO_PENDING) {
            return 0; // failed at once (the port gone, say): the next poll finds out why
        }
        const HANDLE ends[2] = {inputEvent, wakeup->event};
        if (WaitForMultipleObjects(2, ends, FALSE, milliseconds) != WAIT_OBJECT_0) {
            // Timed out or woken: the read may not outlive this call, as its record is reused.
            (void)CancelIoEx(asHandle(port), &record);
            endedByItself = false;
        }
        if (GetOverlappedResult(asHandle(port), &record, &got, TRUE) == FALSE) {
            return 0;
        }
    }
    // Time-outs that end a read with nothing would make this no pause at all.
    if (got == 0 && endedByItself) {
        awaitWakeup(wakeup, milliseconds);
    }
    return got;
}

bool portGone(std::uint32_t code) {
    switch (code) {
    case ERROR_ACCESS_DENIED:
    case ERROR_NOT_READY:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_BROKEN_PIPE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
        return true;
    default:
        return false;
    }
}

void cancelTransfers(PortHandle port) {
    (void)CancelIoEx(asHandle(port), nullptr);
}

void closePort(PortHandle port) {
    (void)CloseHandle(asHandle(port));
}

} // namespace tarn::platform
