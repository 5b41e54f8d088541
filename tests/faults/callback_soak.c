/*
 * callback_soak SERIAL SOURCE PACKAGE SECONDS disconnect|reconnect
 * The host's one thread makes requests (launch, kill, uninstall, install) for SECONDS seconds
 * against the device named SERIAL, whose launched application floods the console, while the
 * console callback closes the link every 100th message ("reconnect": and opens it again at once).
 * Every request must end: the program prints how often each result came and exits 0 only if each
 * one is the device's answer to that request, NUBO_DEV_ERR_LINK_LOST or
 * NUBO_DEV_ERR_NOT_CONNECTED: each new link is in step. A request that never ends keeps it from
 * exiting; the caller's time limit then fails the run.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarn_device.h"

#include "test_host.h"

static DeviceId deviceId;

/* A link closed in the middle of a request leaves the device with part of it; the new link is
 * opened at once, and the device must find itself in step with it. */
static void reconnect(void) {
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

/* Results seen, and how often; the device's answers are its own small codes. */
static struct {
    uint32_t result;
    long count;
} seen[32];
static int kinds;

/* Answers of another request than the one made: the link was out of step. */
static long misplaced;

/* Counts `result` of a request the device answers with `answer` or `other`. */
static void count(uint32_t result, uint32_t answer, uint32_t other) {
    int i;
    if (result < 0x100 && result != answer && result != other) {
        ++misplaced;
    }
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
    if (!findDevice(argv[1], &deviceId) || nuboDevConnect(&deviceId) > 8 ||
        nuboDevCreatePackage(argv[3], argv[2]) != NUBO_DEV_OK ||
        nuboDevInstall(0, argv[3], "flood") != 0) {
        fprintf(stderr, "callback_soak: no device, link or installed application to start with\n");
        return 1;
    }
    nuboDevSetConsoleWrite(onConsole);
    end = milliseconds() + strtoul(argv[4], NULL, 10) * 1000ul;
    while ((long)(end - milliseconds()) > 0) {
        /* Launch and kill: 0, or not installed (0x12) and not running (0x13) after a cut
         * install; uninstall of an absent name: 0x12; install: 0. */
        count(nuboDevLaunch(0, "flood", 0, 0, 1, ""), 0, 0x12);
        count(nuboDevKill(0), 0, 0x13);
        count(nuboDevUninstall(0, "none"), 0x12, 0x12);
        count(nuboDevInstall(0, argv[3], "flood"), 0, 0);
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
    printf("%ld console messages, %ld closes inside the callback (%s), %ld answers to another "
           "request\n",
           (long)messages, (long)closes, argv[5], misplaced);
    return bad || closes == 0 || misplaced > 0;
}
