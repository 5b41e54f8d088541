/*
 * callback_soak SERIAL SOURCE PACKAGE SECONDS disconnect|reconnect
 * The host's one thread makes requests (launch, kill, uninstall, install) for SECONDS seconds
 * against the device named SERIAL, whose launched application floods the console, while the
 * console callback closes the link every 100th message ("reconnect": and opens it again at once).
 * Every request must end: the program prints how often each result came and exits 0 only if each
 * one is the device's answer, NUBO_DEV_ERR_LINK_LOST or NUBO_DEV_ERR_NOT_CONNECTED. A request
 * that never ends keeps it from exiting; the caller's time limit then fails the run.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarn_device.h"

#ifdef _WIN32
#include <windows.h>
static unsigned long milliseconds(void) {
    return (unsigned long)GetTickCount();
}
static void pause(unsigned ms) {
    Sleep(ms);
}
#else
#include <time.h>
#include <unistd.h>
static void pause(unsigned ms) {
    usleep(ms * 1000u);
}
static unsigned long milliseconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (unsigned long)now.tv_sec * 1000ul + (unsigned long)(now.tv_nsec / 1000000);
}
#endif

static DeviceId deviceId;

/* A link closed in the middle of a request leaves the device with part of it; the simulator
 * starts afresh only once it has seen the link go, so a new one is opened a moment later. */
static void reconnect(void) {
    pause(100);
    (void)nuboDevConnect(&deviceId);
}
static int reopen;
static volatile long messages;
static volatile long closes;

static void TARN_DEVICE_CALLBACK onConsole(const char *text) {
    (void)text;
    if (++messages % 100 != 0) {
        return;
    }
    if (nuboDevDisconnect() == NUBO_DEV_OK) {
        ++closes;
    }
    if (reopen) {
        reconnect();
    }
}

static int find(const char *serial) {
    DeviceInfo devices[NUBO_DEV_MAX_DEVICES];
    const int32_t count = nuboDevListDevices(devices);
    int32_t i;
    for (i = 0; i < count; ++i) {
        if (strcmp(devices[i].name, serial) == 0) {
            deviceId = devices[i].deviceId;
            return 1;
        }
    }
    return 0;
}

/* Results seen, and how often; the device's answers are its own small codes. */
static struct {
    uint32_t result;
    long count;
} seen[32];
static int kinds;

static void count(uint32_t result) {
    int i;
    for (i = 0; i < kinds && seen[i].result != result; ++i) {
    }
    if (i == kinds && kinds < 32) {
        seen[kinds++].result = result;
    }
    if (i < 32) {
        ++seen[i].count;
    }
    if (result == NUBO_DEV_ERR_NOT_CONNECTED) {
        reconnect();
    }
}

int main(int argc, char **argv) {
    unsigned long end;
    int i, bad = 0;
    if (argc != 6) {
        fprintf(stderr,
                "usage: callback_soak SERIAL SOURCE PACKAGE SECONDS disconnect|reconnect\n");
        return 2;
    }
    reopen = strcmp(argv[5], "reconnect") == 0;
    if (!find(argv[1]) || nuboDevConnect(&deviceId) > 8 ||
        nuboDevCreatePackage(argv[3], argv[2]) != NUBO_DEV_OK ||
        nuboDevInstall(0, argv[3], "flood") != 0) {
        fprintf(stderr, "callback_soak: no device, link or installed application to start with\n");
        return 1;
    }
    nuboDevSetConsoleWrite(onConsole);
    end = milliseconds() + strtoul(argv[4], NULL, 10) * 1000ul;
    while ((long)(end - milliseconds()) > 0) {
        count(nuboDevLaunch(0, "flood", 0, 0, 1, ""));
        count(nuboDevKill(0));
        count(nuboDevUninstall(0, "none"));
        count(nuboDevInstall(0, argv[3], "flood"));
    }
    nuboDevSetConsoleWrite(NULL);
    for (i = 0; i < kinds; ++i) {
        const uint32_t r = seen[i].result;
        const int expected =
            r < 0x100 || r == NUBO_DEV_ERR_LINK_LOST || r == NUBO_DEV_ERR_NOT_CONNECTED;
        printf("result 0x%08lx: %ld%s\n", (unsigned long)r, seen[i].count,
               expected ? "" : "  UNEXPECTED");
        bad = bad || !expected;
    }
    printf("%ld console messages, %ld closes inside the callback (%s)\n", (long)messages,
           (long)closes, argv[5]);
    return bad || closes == 0;
}
