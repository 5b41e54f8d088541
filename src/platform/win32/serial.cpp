#include "platform/serial.h"

#include <windows.h>

#include <cstdio>
#include <initializer_list>
#include <new>

#include "platform/win32/port_claim.h"

namespace tarn::platform {

struct Transfer {
    OVERLAPPED overlapped;
};

namespace {
// An open port: its file and the claim held for as long (win32/port_claim.h). A handle is the
// address of its Port.
struct Port {
    HANDLE file;
    HANDLE claim;
};

Port *asPort(PortHandle port) {
    return reinterpret_cast<Port *>(port); // NOLINT(performance-no-int-to-ptr)
}

// INVALID_PORT stays the invalid handle, which every call rejects at once.
HANDLE asHandle(PortHandle port) {
    return port == INVALID_PORT ? INVALID_HANDLE_VALUE : asPort(port)->file;
}
} // namespace

void formatDevicePath(char (&path)[DEVICE_PATH_SIZE], const char *portName) {
    sprintf_s(path, DEVICE_PATH_SIZE, "\\\\.\\%s", portName);
}

namespace {
// Every byte passes unchanged whatever mode the driver or the last program left the port in: no
// XON/XOFF (a tty would take the device's 0x11 and 0x13 out of the stream), no handshake that can
// stop the output, no replacement, stripping or abort on a line error, 8N1. The speed stays as
// read. A read waits until its bytes arrive and a write until it is done: no time-outs. Failures
// are ignored as the DTR change's are.
void makeRaw(HANDLE port) {
    DCB settings{};
    settings.DCBlength = sizeof settings;
    if (GetCommState(port, &settings) != FALSE) {
        settings.fBinary = TRUE;
        settings.fParity = FALSE;
        settings.ByteSize = 8;
        settings.Parity = NOPARITY;
        settings.StopBits = ONESTOPBIT;
        settings.fOutX = FALSE;
        settings.fInX = FALSE;
        settings.fOutxCtsFlow = FALSE;
        settings.fOutxDsrFlow = FALSE;
        settings.fDsrSensitivity = FALSE;
        settings.fErrorChar = FALSE;
        settings.fNull = FALSE;
        settings.fAbortOnError = FALSE;
        (void)SetCommState(port, &settings);
    }
    COMMTIMEOUTS waits{};
    (void)SetCommTimeouts(port, &waits);
}
} // namespace

PortHandle openPort(const char *path) {
    // Claimed before it is opened: an open would purge the input of the link that holds it.
    std::uint32_t holder = 0;
    const HANDLE claim = win32::claimPort(path, holder);
    if (claim == nullptr) {
        return INVALID_PORT;
    }
    const HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
    Port *port = file == INVALID_HANDLE_VALUE ? nullptr : new (std::nothrow) Port{file, claim};
    if (port == nullptr) {
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
        }
        CloseHandle(claim);
        return INVALID_PORT;
    }
    makeRaw(file);
    // What an earlier link left unread (a late answer, console output), or unsent toward the
    // device, is no part of this one.
    (void)PurgeComm(file, PURGE_RXCLEAR | PURGE_TXCLEAR);
    return reinterpret_cast<PortHandle>(port);
}

void raiseDtr(PortHandle port) {
    DCB settings{};
    settings.DCBlength = sizeof settings;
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

// The receiver's: its raise, and the one-byte read its pauses wait on. One read is waited on by
// pause after pause until it takes a byte or is ended, so the record lives here, as long as the
// library, and notes the port the read was started on.
struct Wakeup {
    HANDLE event; // auto-reset: a wait takes the raise
    OVERLAPPED input;
    HANDLE inputPort;
    bool inputStarted; // a read was started on `input` and its result is not yet collected
    std::uint8_t inputByte;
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

namespace {
// Starts the pause's read of one byte on the wakeup's record; false when it failed at once (the
// port gone, say: the next poll finds out why). Completed at once or in flight, its result is
// taken by collectInput.
bool startInputRead(PortHandle port, Wakeup &wakeup) {
    const HANDLE inputEvent = wakeup.input.hEvent;
    wakeup.input = OVERLAPPED{};
    wakeup.input.hEvent = inputEvent;
    DWORD got = 0;
    if (ReadFile(asHandle(port), &wakeup.inputByte, 1, &got, &wakeup.input) == FALSE &&
        GetLastError() != ERROR_IO_PENDING) {
        return false;
    }
    wakeup.inputPort = asHandle(port);
    wakeup.inputStarted = true;
    return true;
}

// Waits until the read started has completed and takes its result: 0 or 1 bytes into `byte`.
// `endedEmpty` tells whether it ended by itself with nothing.
std::uint32_t collectInput(Wakeup &wakeup, std::uint8_t &byte, bool &endedEmpty) {
    wakeup.inputStarted = false;
    DWORD got = 0;
    const bool succeeded =
        GetOverlappedResult(wakeup.inputPort, &wakeup.input, &got, TRUE) != FALSE;
    endedEmpty = succeeded && got == 0;
    if (got > 0) {
        byte = wakeup.inputByte;
    }
    return succeeded ? got : 0;
}
} // namespace

std::uint32_t awaitInput(PortHandle port, Wakeup *wakeup, std::uint32_t milliseconds,
                         std::uint8_t &byte) {
    if (wakeup == nullptr) {
        Sleep(milliseconds);
        return 0;
    }
    if (!wakeup->inputStarted && !startInputRead(port, *wakeup)) {
        return 0;
    }
    const HANDLE ends[2] = {wakeup->input.hEvent, wakeup->event};
    const DWORD ended = WaitForMultipleObjects(2, ends, FALSE, milliseconds);
    if (ended == WAIT_OBJECT_0 + 1) {
        // Woken by the host's thread, most often for a request's mark, which needs the read
        // ended: ending it now keeps the cancel off the path of the request's answer.
        return endInput(port, wakeup, 0, byte);
    }
    if (ended != WAIT_OBJECT_0) {
        return 0; // timed out: the read stays in flight for the next pause
    }
    bool endedEmpty = false;
    const std::uint32_t got = collectInput(*wakeup, byte, endedEmpty);
    // Time-outs that end a read with nothing would make this no pause at all.
    if (endedEmpty) {
        awaitWakeup(wakeup, milliseconds);
    }
    return got;
}

InputRead inputRead(const Wakeup *wakeup) {
    if (wakeup == nullptr || !wakeup->inputStarted) {
        return InputRead::None;
    }
    return HasOverlappedIoCompleted(&wakeup->input) ? InputRead::Done : InputRead::Waiting;
}

std::uint32_t endInput(PortHandle port, Wakeup *wakeup, std::uint32_t milliseconds,
                       std::uint8_t &byte) {
    if (inputRead(wakeup) == InputRead::None) {
        return 0;
    }
    // A cancel costs Wine a signal to this thread and two more server calls.
    if (inputRead(wakeup) == InputRead::Waiting &&
        (milliseconds == 0 ||
         WaitForSingleObject(wakeup->input.hEvent, milliseconds) != WAIT_OBJECT_0)) {
        (void)CancelIoEx(asHandle(port), &wakeup->input);
    }
    bool endedEmpty = false;
    return collectInput(*wakeup, byte, endedEmpty);
}

void dropInput(Wakeup *wakeup) {
    if (inputRead(wakeup) != InputRead::None) {
        std::uint8_t byte = 0;
        bool endedEmpty = false;
        (void)collectInput(*wakeup, byte, endedEmpty); // its port's close has cancelled it
    }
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
    Port *open = asPort(port);
    (void)CloseHandle(open->file);
    (void)CloseHandle(open->claim); // after the file: the next claimant opens a closed port
    delete open;
}

} // namespace tarn::platform
