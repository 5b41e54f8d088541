#include "platform/serial.h"

#include <windows.h>

#include <cstdio>
#include <new>

#include "platform/win32/port_claim.h"

namespace tarn::platform {

struct Transfer {
    OVERLAPPED overlapped;
};

namespace {
// The receiver's pause reads one byte. One read is waited on by pause after pause until it takes
// a byte or is ended, so its record lives as long as the port; the byte it took waits here until
// inputWaiting hands it over.
struct PauseRead {
    OVERLAPPED overlapped; // its own manual-reset event; none: pauses do not read
    bool inFlight;         // started, and its result not yet collected
    bool tookByte;         // `byte` is the stream's next and not yet handed over
    std::uint8_t byte;
};

// An open port: its file, the claim held for as long (win32/port_claim.h) and the pause's read.
// A handle is the address of its Port.
struct Port {
    HANDLE file;
    HANDLE claim;
    PauseRead pause;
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
    Port *port = file == INVALID_HANDLE_VALUE ? nullptr : new (std::nothrow) Port{file, claim, {}};
    if (port == nullptr) {
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
        }
        CloseHandle(claim);
        return INVALID_PORT;
    }
    // Without an event the pauses wait on the wakeup alone.
    port->pause.overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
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

namespace {
bool bytesQueued(HANDLE port, std::uint32_t &count) {
    DWORD errors = 0;
    COMSTAT status{};
    if (ClearCommError(port, &errors, &status) == FALSE) {
        return false;
    }
    count = status.cbInQue;
    return true;
}
} // namespace

struct Wakeup {
    HANDLE event; // auto-reset: a wait takes the raise
};

Wakeup *createWakeup() {
    const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    auto *wakeup = event == nullptr ? nullptr : new (std::nothrow) Wakeup{event};
    if (wakeup == nullptr && event != nullptr) {
        CloseHandle(event);
    }
    return wakeup;
}

void destroyWakeup(Wakeup *wakeup) {
    if (wakeup != nullptr) {
        CloseHandle(wakeup->event);
        delete wakeup;
    }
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
// How long a pause's read with bytes queued behind it is given to complete by itself.
constexpr DWORD READ_SETTLE_MS = 10;

// Starts the pause's read of one byte; false when it failed at once (the port gone, say: the next
// query finds out why). Completed at once or in flight, its result is taken by collectRead.
bool startPauseRead(Port &port) {
    PauseRead &read = port.pause;
    const HANDLE event = read.overlapped.hEvent;
    read.overlapped = OVERLAPPED{};
    read.overlapped.hEvent = event;
    DWORD got = 0;
    if (ReadFile(port.file, &read.byte, 1, &got, &read.overlapped) == FALSE &&
        GetLastError() != ERROR_IO_PENDING) {
        return false;
    }
    read.inFlight = true;
    return true;
}

// Waits until the read started has completed and takes its result; true when it ended by itself
// with nothing.
bool collectRead(Port &port) {
    PauseRead &read = port.pause;
    read.inFlight = false;
    DWORD got = 0;
    const bool succeeded = GetOverlappedResult(port.file, &read.overlapped, &got, TRUE) != FALSE;
    read.tookByte = succeeded && got > 0;
    return succeeded && got == 0;
}

// Ends the pause's read, if one is in flight, giving it up to `milliseconds` to complete by
// itself before it is cancelled (a cancel costs Wine a signal to this thread and two more server
// calls).
void endPauseRead(Port &port, DWORD milliseconds) {
    PauseRead &read = port.pause;
    if (!read.inFlight) {
        return;
    }
    if (!HasOverlappedIoCompleted(&read.overlapped) &&
        (milliseconds == 0 ||
         WaitForSingleObject(read.overlapped.hEvent, milliseconds) != WAIT_OBJECT_0)) {
        (void)CancelIoEx(port.file, &read.overlapped);
    }
    (void)collectRead(port);
}

// Whether the pause's read must end before the queue is read: it has completed, or bytes wait
// behind it.
bool pauseReadDue(const PauseRead &read, std::uint32_t queued) {
    return read.inFlight && (queued > 0 || HasOverlappedIoCompleted(&read.overlapped));
}
} // namespace

void awaitInput(PortHandle port, Wakeup *wakeup, std::uint32_t milliseconds) {
    Port &open = *asPort(port);
    if (open.pause.tookByte) {
        return; // input is waiting
    }
    if (wakeup == nullptr || open.pause.overlapped.hEvent == nullptr) {
        awaitWakeup(wakeup, milliseconds);
        return;
    }
    if (!open.pause.inFlight && !startPauseRead(open)) {
        return;
    }
    const HANDLE ends[2] = {open.pause.overlapped.hEvent, wakeup->event};
    const DWORD ended = WaitForMultipleObjects(2, ends, FALSE, milliseconds);
    if (ended == WAIT_OBJECT_0 + 1) {
        // Woken by the host's thread, most often for a request's mark, which needs the read
        // ended: ending it now keeps the cancel off the path of the request's answer.
        endPauseRead(open, 0);
        return;
    }
    // A pause that timed out leaves the read in flight for the next one. A read the port's
    // time-outs end with nothing would make this no pause at all.
    if (ended == WAIT_OBJECT_0 && collectRead(open)) {
        awaitWakeup(wakeup, milliseconds);
    }
}

bool inputWaiting(PortHandle port, bool exact, WaitingInput &input) {
    if (port == INVALID_PORT) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    Port &open = *asPort(port);
    // While in flight the read takes the stream's next byte, which may have reached the port
    // without being queued.
    if (exact) {
        endPauseRead(open, 0);
    }
    bool known = bytesQueued(open.file, input.queued);
    if (known && pauseReadDue(open.pause, input.queued)) {
        endPauseRead(open, READ_SETTLE_MS);
        known = bytesQueued(open.file, input.queued); // asked again without its byte
    }
    input.tookByte = open.pause.tookByte;
    input.byte = open.pause.byte;
    open.pause.tookByte = false;
    return known;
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
    // The pause's read writes into this record until it has completed.
    endPauseRead(*open, 0);
    if (open->pause.overlapped.hEvent != nullptr) {
        CloseHandle(open->pause.overlapped.hEvent);
    }
    (void)CloseHandle(open->file);
    (void)CloseHandle(open->claim); // after the file: the next claimant opens a closed port
    delete open;
}

} // namespace tarn::platform
