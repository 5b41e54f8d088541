/*
 * upload_bench APP_DIR PACKAGE SERIAL PORT [ROUNDS]: an install's upload through the DLL against
 * a plain synchronous WriteFile of the same bytes, in interleaved rounds on the same COM port
 * (PORT, e.g. COM47), against tarn-devsim. Packs APP_DIR into PACKAGE, then each round times
 * (a) nuboDevInstall of PACKAGE to the device SERIAL, and (b) the bytes that install sends (the
 * frame header, the install payload, the package in pieces of 65535 bytes: the same pieces, so
 * the same writes) written with WriteFile to the port opened without FILE_FLAG_OVERLAPPED, and
 * (c) the same writes on the port opened with FILE_FLAG_OVERLAPPED, as the library opens it, each
 * through one event and waited for before the next: the best an overlapped port does here. Each
 * ends when the device's answer to the install has been read, so the device sees and checks a
 * whole install every time. Prints the medians and ranges of each and of the speed ratios
 * (of each round's pair).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <windows.h>

#include "tarn_device.h"

/* What the link carries: the install message type and the package piece size. */
enum { MSG_INSTALL = 5, PIECE = 65535, MAX_ROUNDS = 64 };

static const char APP_NAME[] = "bench";

static double nowMs(void) {
    LARGE_INTEGER frequency, count;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&count);
    return (double)count.QuadPart * 1000.0 / (double)frequency.QuadPart;
}

static void putU32(unsigned char *at, unsigned long value) {
    int i;
    for (i = 0; i < 4; ++i) {
        at[i] = (unsigned char)(value >> (8 * i));
    }
}

static unsigned long getU32(const unsigned char *at) {
    return (unsigned long)at[0] | (unsigned long)at[1] << 8 | (unsigned long)at[2] << 16 |
           (unsigned long)at[3] << 24;
}

/* The whole file in memory, or NULL. */
static unsigned char *readWhole(const char *path, unsigned long *size) {
    FILE *file = fopen(path, "rb");
    unsigned char *bytes = NULL;
    long length;
    if (file == NULL) {
        return NULL;
    }
    if (fseek(file, 0, SEEK_END) == 0 && (length = ftell(file)) > 0 &&
        fseek(file, 0, SEEK_SET) == 0 && (bytes = malloc((size_t)length)) != NULL &&
        fread(bytes, 1, (size_t)length, file) != (size_t)length) {
        free(bytes);
        bytes = NULL;
    }
    fclose(file);
    *size = bytes != NULL ? (unsigned long)length : 0;
    return bytes;
}

/* A port opened with FILE_FLAG_OVERLAPPED has an event for its transfers; one without, none. */
typedef struct Port {
    HANDLE handle;
    HANDLE event;
} Port;

/* One WriteFile or ReadFile, waited for when it is overlapped and pending; the bytes moved, or
 * -1 on a failure. */
static long transfer(const Port *port, int writing, void *bytes, unsigned long length) {
    OVERLAPPED record;
    DWORD moved = 0;
    BOOL done;
    memset(&record, 0, sizeof record);
    record.hEvent = port->event;
    done = writing ? WriteFile(port->handle, bytes, length, &moved, port->event ? &record : NULL)
                   : ReadFile(port->handle, bytes, length, &moved, port->event ? &record : NULL);
    if (!done && port->event != NULL && GetLastError() == ERROR_IO_PENDING) {
        WaitForSingleObject(port->event, INFINITE);
        done = GetOverlappedResult(port->handle, &record, &moved, FALSE);
    }
    return done ? (long)moved : -1;
}

static int writeAll(const Port *port, const void *bytes, unsigned long length) {
    return transfer(port, 1, (void *)bytes, length) == (long)length;
}

static int readAll(const Port *port, unsigned char *bytes, unsigned long length) {
    unsigned long got = 0;
    while (got < length) {
        const long moved = transfer(port, 0, bytes + got, length - got);
        if (moved < 0) {
            return 0;
        }
        got += (unsigned long)moved;
    }
    return 1;
}

/* Frames up to the install's answer (keepalives before it are skipped); its result, or -1. */
static long long installAnswer(const Port *port) {
    unsigned char frame[8];
    while (readAll(port, frame, 8)) {
        if (getU32(frame + 4) == MSG_INSTALL) {
            return (long long)getU32(frame);
        }
    }
    return -1;
}

/* (b) and (c): the install's bytes, written as the library writes them, then its answer read. ms,
 * or -1 on a failure (printed). */
static double rawInstall(const char *portName, int overlapped, const unsigned char *package,
                         unsigned long size) {
    char path[64];
    unsigned char header[8], payload[13 + sizeof APP_NAME - 1];
    const unsigned long nameLength = sizeof APP_NAME - 1;
    unsigned long sent;
    long long answer;
    double start, took;
    Port port;
    snprintf(path, sizeof path, "\\\\.\\%s", portName);
    port.handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                              overlapped ? FILE_FLAG_OVERLAPPED : 0, NULL);
    port.event = overlapped ? CreateEventA(NULL, TRUE, FALSE, NULL) : NULL;
    if (port.handle == INVALID_HANDLE_VALUE) {
        printf("raw: cannot open %s (%lu)\n", path, (unsigned long)GetLastError());
        return -1;
    }
    putU32(header, 1);
    putU32(header + 4, MSG_INSTALL);
    putU32(payload, nameLength + 9);
    putU32(payload + 4, nameLength + 1);
    memcpy(payload + 8, APP_NAME, nameLength + 1);
    putU32(payload + 9 + nameLength, size);
    start = nowMs();
    if (!writeAll(&port, header, sizeof header) || !writeAll(&port, payload, sizeof payload)) {
        sent = 0;
    } else {
        for (sent = 0; sent < size; sent += sent + PIECE < size ? PIECE : size - sent) {
            if (!writeAll(&port, package + sent, sent + PIECE < size ? PIECE : size - sent)) {
                break;
            }
        }
    }
    answer = sent == size ? installAnswer(&port) : -1;
    took = nowMs() - start;
    CloseHandle(port.handle);
    if (port.event != NULL) {
        CloseHandle(port.event);
    }
    if (answer != 0) {
        printf("raw: write or answer failed (answer %lld, error %lu)\n", answer,
               (unsigned long)GetLastError());
        return -1;
    }
    return took;
}

/* (a): nuboDevInstall on a link of its own. ms, or -1 on a failure (printed). */
static double libraryInstall(const DeviceId *device, const char *package) {
    double start, took;
    uint32_t result;
    if (nuboDevConnect(device) > NUBO_DEV_MAX_DEVICES) {
        printf("install: cannot connect\n");
        return -1;
    }
    start = nowMs();
    result = nuboDevInstall(0, package, APP_NAME);
    took = nowMs() - start;
    nuboDevDisconnect();
    if (result != NUBO_DEV_OK) {
        printf("install returned 0x%08lx\n", (unsigned long)result);
        return -1;
    }
    return took;
}

static int compareDoubles(const void *a, const void *b) {
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

/* Sorts `values` and prints the median and range after `what`. */
static void summary(const char *what, double *values, int count, const char *unit) {
    qsort(values, (size_t)count, sizeof values[0], compareDoubles);
    printf("%s: median %.3f%s, range %.3f-%.3f%s\n", what, values[count / 2], unit, values[0],
           values[count - 1], unit);
}

int main(int argc, char **argv) {
    DeviceInfo devices[NUBO_DEV_MAX_DEVICES];
    static double library[MAX_ROUNDS], raw[MAX_ROUNDS], overlapped[MAX_ROUNDS];
    static double ratio[MAX_ROUNDS], floorRatio[MAX_ROUNDS], againstFloor[MAX_ROUNDS];
    const int rounds = argc > 5 ? atoi(argv[5]) : 9;
    int count, chosen = -1, i;
    unsigned long size = 0;
    unsigned char *package;
    if (argc < 5 || rounds < 1 || rounds > MAX_ROUNDS) {
        fprintf(stderr, "usage: upload_bench APP_DIR PACKAGE SERIAL PORT [ROUNDS 1-%d]\n",
                MAX_ROUNDS);
        return 2;
    }
    count = nuboDevListDevices(devices);
    for (i = 0; i < count; ++i) {
        chosen = strcmp(devices[i].name, argv[3]) == 0 ? i : chosen;
    }
    if (chosen < 0 || nuboDevCreatePackage(argv[2], argv[1]) != NUBO_DEV_OK ||
        (package = readWhole(argv[2], &size)) == NULL) {
        fprintf(stderr, "upload_bench: no device %s, or the package cannot be made\n", argv[3]);
        return 1;
    }
    for (i = 0; i < rounds; ++i) {
        /* Each side goes first in every other round, so a drift of the port's speed is shared. */
        const int libraryFirst = i % 2 == 0;
        if (libraryFirst) {
            library[i] = libraryInstall(&devices[chosen].deviceId, argv[2]);
        }
        raw[i] = rawInstall(argv[4], 0, package, size);
        overlapped[i] = rawInstall(argv[4], 1, package, size);
        if (!libraryFirst) {
            library[i] = libraryInstall(&devices[chosen].deviceId, argv[2]);
        }
        if (library[i] < 0 || raw[i] < 0 || overlapped[i] < 0) {
            return 1;
        }
        ratio[i] = raw[i] / library[i];
        floorRatio[i] = raw[i] / overlapped[i];
        againstFloor[i] = overlapped[i] / library[i];
    }
    printf("upload of %lu bytes, %d rounds, %d-bit DLL\n", size, rounds, (int)sizeof(void *) * 8);
    summary("install through the DLL", library, rounds, " ms");
    summary("synchronous WriteFile, same pieces", raw, rounds, " ms");
    summary("overlapped WriteFile, same pieces", overlapped, rounds, " ms");
    summary("install speed / WriteFile speed (goal >= 0.95)", ratio, rounds, "");
    summary("overlapped WriteFile speed / WriteFile speed", floorRatio, rounds, "");
    summary("install speed / overlapped WriteFile speed", againstFloor, rounds, "");
    free(package);
    return 0;
}
