/*
 * A host of the DLL on a real USB serial port (scripts/usb-vm.sh --wine runs it under Wine in the
 * machine, tests/usb_vm/wine.sh gives the orders). Only the nine exports. Each step prints its
 * result; "FAILED" marks a wrong one and the exit status is then 1. Times are epoch microseconds,
 * the clock of the guest's script that unplugs the device.
 *
 *   usb_probe link SERIAL SRC PACKAGE   list, pack, connect twice, install, launch and compare
 *                                       the console with SRC's console.txt byte for byte, kill
 *                                       twice (0x13), uninstall (the device answers 0x11),
 *                                       disconnect
 *   usb_probe unplug-wait SERIAL        a kill the device never answers, lost to an unplug; then
 *                                       connect again once the device is back
 *   usb_probe unplug-console SERIAL SRC PACKAGE   the console streams when the link is lost
 *   usb_probe unplug-install SERIAL SRC PACKAGE   an install under way when the link is lost
 *   usb_probe connect SERIAL RESULT     one connect, which must answer RESULT
 *                                       (a code, or "slot")
 *   usb_probe hold SERIAL               connect, then keep the link until standard input ends;
 *                                       it must still work then
 *   usb_probe open PORT                 a plain open of \\.\PORT as the DLL opens it
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarn_device.h"

static long long nowUs(void) {
    FILETIME now;
    ULARGE_INTEGER t;
    GetSystemTimePreciseAsFileTime(&now);
    t.LowPart = now.dwLowDateTime;
    t.HighPart = now.dwHighDateTime;
    return (long long)((t.QuadPart - 116444736000000000ULL) / 10);
}

static CRITICAL_SECTION lock;
static char console[16384];
static size_t consoleBytes;
static LONG consoleCalls;

static void TARN_DEVICE_CALLBACK onConsole(const char *text) {
    const size_t length = strlen(text);
    EnterCriticalSection(&lock);
    if (consoleBytes + length < sizeof console) {
        memcpy(console + consoleBytes, text, length);
        consoleBytes += length;
    }
    ++consoleCalls;
    LeaveCriticalSection(&lock);
}

static size_t consoleSoFar(void) {
    size_t bytes;
    EnterCriticalSection(&lock);
    bytes = consoleBytes;
    LeaveCriticalSection(&lock);
    return bytes;
}

static int failures;

/* The step's result against the one expected; SLOT stands for any of 1 to NUBO_DEV_MAX_DEVICES
 * (a value no call returns). */
#define SLOT 0xFFFFFF00u
static uint32_t expect(const char *what, uint32_t actual, uint32_t expected, long long startedUs) {
    const int good =
        expected == SLOT ? actual >= 1 && actual <= NUBO_DEV_MAX_DEVICES : actual == expected;
    printf("%-30s 0x%08lx (%lld ms)%s\n", what, (unsigned long)actual, (nowUs() - startedUs) / 1000,
           good ? "" : "  FAILED");
    if (!good) {
        printf("    expected 0x%08lx\n", (unsigned long)expected);
        ++failures;
    }
    return actual;
}

#define STEP(what, call, expected)                                                                 \
    do {                                                                                           \
        const long long startedUs_ = nowUs();                                                      \
        expect(what, call, expected, startedUs_);                                                  \
    } while (0)

static DeviceId id;

/* The device must be listed once under SERIAL as a "Qivra USB Debug"; entries without a
 * description (Wine's own USB driver makes them, named by instance ids such as 512&1537&1&1)
 * must not be listed at all. */
static int listAndFind(const char *serial) {
    DeviceInfo devices[NUBO_DEV_MAX_DEVICES];
    const long long started = nowUs();
    const int32_t count = nuboDevListDevices(devices);
    int32_t index, found = 0;
    printf("list: %ld device(s) in %lld ms\n", (long)count, (nowUs() - started) / 1000);
    for (index = 0; index < count; ++index) {
        const DeviceInfo *device = &devices[index];
        printf("  device %ld: kind %ld status %ld name %s\n", (long)index, (long)device->kind,
               (long)device->status, device->name);
        if (strchr(device->name, '&') != NULL) {
            printf("  FAILED: an entry without a description is listed\n");
            ++failures;
        }
        if (strcmp(device->name, serial) == 0) {
            id = device->deviceId;
            if (++found > 1 || device->kind != DEVICE_KIND_USB_DEBUG ||
                device->status != DEVICE_STATUS_PRESENT) {
                printf("  FAILED: %s listed twice or with the wrong kind or status\n", serial);
                ++failures;
            }
        }
    }
    if (found == 0) {
        printf("FAILED: no listed device named %s\n", serial);
        ++failures;
    }
    return found > 0;
}

static char *readFile(const char *path, size_t *size) {
    FILE *file = fopen(path, "rb");
    char *data = malloc(sizeof console);
    *size = 0;
    if (file != NULL && data != NULL) {
        *size = fread(data, 1, sizeof console, file);
    }
    if (file != NULL) {
        fclose(file);
    }
    return data;
}

/* Every console message must arrive unchanged: the whole of console.txt, in order. */
static void checkConsole(const char *source) {
    char path[MAX_PATH];
    size_t expected;
    char *text;
    DWORD start = GetTickCount();
    snprintf(path, sizeof path, "%s\\console.txt", source);
    text = readFile(path, &expected);
    while (consoleSoFar() < expected && GetTickCount() - start < 20000) {
        Sleep(5);
    }
    EnterCriticalSection(&lock);
    if (text == NULL || expected == 0 || consoleBytes != expected ||
        memcmp(console, text, expected) != 0) {
        size_t at = 0;
        while (text != NULL && at < expected && at < consoleBytes && console[at] == text[at]) {
            ++at;
        }
        printf("console FAILED: %lu of %lu bytes arrived, the first difference at byte %lu\n",
               (unsigned long)consoleBytes, (unsigned long)expected, (unsigned long)at);
        ++failures;
    } else {
        printf("console: %lu bytes in %ld calls, unchanged\n", (unsigned long)consoleBytes,
               (long)consoleCalls);
    }
    LeaveCriticalSection(&lock);
    free(text);
}

static void link(const char *source, const char *package) {
    STEP("create package", nuboDevCreatePackage(package, source), NUBO_DEV_OK);
    STEP("connect", nuboDevConnect(&id), SLOT);
    STEP("connect again", nuboDevConnect(&id), NUBO_DEV_ERR_ALREADY_CONNECTED);
    STEP("install", nuboDevInstall(0, package, "big"), 0);
    STEP("launch", nuboDevLaunch(0, "big", 1, 2, 1, "x y"), 0);
    checkConsole(source);
    STEP("kill", nuboDevKill(0), 0);
    STEP("kill again (0x13: nothing runs)", nuboDevKill(0), 0x13);
    STEP("uninstall (the device: 0x11)", nuboDevUninstall(0, "big"), 0x11);
    STEP("disconnect", nuboDevDisconnect(), NUBO_DEV_OK);
}

/* After a lost link the device comes back: connect works again within 30 s. */
static void connectOnceBack(void) {
    const long long started = nowUs();
    uint32_t result;
    printf("WAITING FOR THE DEVICE %lld\n", started);
    do {
        Sleep(50);
        result = nuboDevConnect(&id);
    } while (result == NUBO_DEV_ERR_NO_DEVICE && nowUs() - started < 30000000);
    expect("connect once back", result, SLOT, started);
    STEP("kill (0x13: nothing runs)", nuboDevKill(0), 0x13);
    STEP("disconnect", nuboDevDisconnect(), NUBO_DEV_OK);
}

/* RESULT and the time it came, for the script that knows when it unplugged. */
static uint32_t timed(const char *what, uint32_t result, long long started) {
    printf("RESULT %s 0x%08lx at %lld (%lld ms after the request began)\n", what,
           (unsigned long)result, nowUs(), (nowUs() - started) / 1000);
    return result;
}

static void unplugWait(void) {
    long long started;
    STEP("connect", nuboDevConnect(&id), SLOT);
    started = nowUs();
    printf("WAITING %lld\n", started);
    expect("kill during the unplug", timed("kill", nuboDevKill(0), started), NUBO_DEV_ERR_LINK_LOST,
           started);
    STEP("kill after the drop", nuboDevKill(0), NUBO_DEV_ERR_NOT_CONNECTED);
    STEP("connect while unplugged", nuboDevConnect(&id), NUBO_DEV_ERR_NO_DEVICE);
    connectOnceBack();
}

/* While the link is open connect answers ALREADY_CONNECTED: polled to see when it drops. */
static void unplugConsole(const char *source, const char *package) {
    long long streaming;
    uint32_t result;
    STEP("create package", nuboDevCreatePackage(package, source), NUBO_DEV_OK);
    STEP("connect", nuboDevConnect(&id), SLOT);
    STEP("install", nuboDevInstall(0, package, "chatty"), 0);
    STEP("launch", nuboDevLaunch(0, "chatty", 0, 0, 1, ""), 0);
    while (consoleCalls < 5) {
        Sleep(5);
    }
    streaming = nowUs();
    printf("STREAMING %lld\n", streaming);
    do {
        Sleep(1);
        result = nuboDevConnect(&id);
    } while (result == NUBO_DEV_ERR_ALREADY_CONNECTED && nowUs() - streaming < 30000000);
    printf("RESULT link-down connect 0x%08lx at %lld after %ld console calls\n",
           (unsigned long)result, nowUs(), (long)consoleCalls);
    expect("connect after the drop", result, NUBO_DEV_ERR_NO_DEVICE, streaming);
    STEP("kill after the drop", nuboDevKill(0), NUBO_DEV_ERR_NOT_CONNECTED);
}

static void unplugInstall(const char *source, const char *package) {
    long long started;
    STEP("create package", nuboDevCreatePackage(package, source), NUBO_DEV_OK);
    STEP("connect", nuboDevConnect(&id), SLOT);
    started = nowUs();
    printf("INSTALLING %lld\n", started);
    expect("install during the unplug",
           timed("install", nuboDevInstall(0, package, "huge"), started), NUBO_DEV_ERR_LINK_LOST,
           started);
    STEP("connect while unplugged", nuboDevConnect(&id), NUBO_DEV_ERR_NO_DEVICE);
}

/* The open the DLL makes, no sharing, so that another program's hold can be seen. */
static int openPort(const char *port) {
    char path[64];
    HANDLE handle;
    snprintf(path, sizeof path, "\\\\.\\%s", port);
    handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, NULL);
    if (handle == INVALID_HANDLE_VALUE) {
        printf("open %s: refused, error %lu\n", path, (unsigned long)GetLastError());
        return 1;
    }
    printf("open %s: opened\n", path);
    CloseHandle(handle);
    return 0;
}

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "";
    setvbuf(stdout, NULL, _IONBF, 0);
    InitializeCriticalSection(&lock);
    if (strcmp(mode, "open") == 0 && argc == 3) {
        return openPort(argv[2]);
    }
    if (argc < 3) {
        printf("usage: usb_probe MODE SERIAL [ARGUMENTS]\n");
        return 2;
    }
    STEP("set console callback", nuboDevSetConsoleWrite(onConsole), NUBO_DEV_OK);
    if (!listAndFind(argv[2])) {
        return 1;
    }
    if (strcmp(mode, "link") == 0 && argc == 5) {
        link(argv[3], argv[4]);
    } else if (strcmp(mode, "unplug-wait") == 0 && argc == 3) {
        unplugWait();
    } else if (strcmp(mode, "unplug-console") == 0 && argc == 5) {
        unplugConsole(argv[3], argv[4]);
    } else if (strcmp(mode, "unplug-install") == 0 && argc == 5) {
        unplugInstall(argv[3], argv[4]);
    } else if (strcmp(mode, "hold") == 0 && argc == 3) {
        /* A first request starts the device's keepalives, which keep the link while it waits. */
        STEP("connect", nuboDevConnect(&id), SLOT);
        STEP("kill (0x13: nothing runs)", nuboDevKill(0), 0x13);
        printf("HOLDING\n");
        while (getchar() != EOF) {
        }
        STEP("kill, the link still whole", nuboDevKill(0), 0x13);
        STEP("disconnect", nuboDevDisconnect(), NUBO_DEV_OK);
    } else if (strcmp(mode, "connect") == 0 && argc == 4) {
        STEP("connect", nuboDevConnect(&id),
             strcmp(argv[3], "slot") == 0 ? SLOT : (uint32_t)strtoul(argv[3], NULL, 0));
    } else {
        printf("usage: usb_probe MODE SERIAL [ARGUMENTS]\n");
        return 2;
    }
    printf("%s\n", failures == 0 ? "PASSED" : "FAILED");
    return failures == 0 ? 0 : 1;
}
