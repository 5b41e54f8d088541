#include "platform/serial.h"

#include <windows.h>

#include <cstdio>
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

void setDeviceRoot(const char * /*root*/) {}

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
// A record may serve one operation after another: every field but the event starts at zero.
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

bool awaitInput(PortHandle /*port*/, std::uint32_t /*milliseconds*/) {
    return false;
}

bool portGone(std::uint32_t /*code*/) {
    return false;
}

void cancelTransfers(PortHandle port) {
    (void)CancelIoEx(asHandle(port), nullptr);
}

void closePort(PortHandle port) {
    (void)CloseHandle(asHandle(port));
}

} // namespace tarn::platform
