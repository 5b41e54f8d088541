/*
 * A host that uses only the nine exports, run under Wine against tarn-devsim (see
 * wine_link_e2e.sh): list, connect, disconnect, pack a folder, install it, launch with console
 * output, kill, and the watchdog's drop once the device falls silent after its third answer.
 * Usage: wine_link_client.exe SERIAL SOURCE_FOLDER PACKAGE
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "tarn_device.h"

/* Runs one fixed sequence of library calls, each relying on the link state the one before it left,
   and checks every result through expect, whose tally in failures decides the exit code. Console
   text arrives through onConsole and gathers in consoleText under consoleLock, where
   waitForConsole polls for it. The lock must therefore be initialized before the callback is
   registered. */
static CRITICAL_SECTION consoleLock;
static char consoleText[4096];
static int consoleCalls;

static void TARN_DEVICE_CALLBACK onConsole(const char *text) {
    EnterCriticalSection(&consoleLock);
    /* The strict comparison leaves room for the terminator, so at most 4095 characters gather. A
       text that does not fit is dropped whole but still counted. */
    if (strlen(consoleText) + strlen(text) < sizeof consoleText) {
        strcat(consoleText, text);
    }
    ++consoleCalls;
    LeaveCriticalSection(&consoleLock);
}

static int failures;

/* A mismatch is only recorded, so later steps still run and one run shows every failure. */
static void expect(const char *what, uint32_t actual, uint32_t expected) {
    printf("%-40s %08lx%s\n", what, (unsigned long)actual, actual == expected ? "" : "  FAILED");
    if (actual != expected) {
        printf("    expected %08lx\n", (unsigned long)expected);
        ++failures;
    }
}

static int waitForConsole(const char *expected, DWORD timeoutMs) {
    /* The unsigned difference survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 gives
       0x20, or 32 ms. */
    DWORD start = GetTickCount();
    int seen = 0;
    while (!seen && GetTickCount() - start < timeoutMs) {
        EnterCriticalSection(&consoleLock);
        /* The whole text gathered since the start must match, so extra or reordered output ends in
           a timeout. */
        seen = strcmp(consoleText, expected) == 0;
        LeaveCriticalSection(&consoleLock);
        Sleep(10);
    }
    return seen;
}

int main(int argc, char **argv) {
    DeviceInfo devices[NUBO_DEV_MAX_DEVICES];
    DeviceId id;
    int count, index, found = -1;
    DWORD started, silentMs;
    uint32_t slot;
    if (argc != 4) {
        printf("usage: %s SERIAL SOURCE_FOLDER PACKAGE\n", argv[0]);
        return 2;
    }
    InitializeCriticalSection(&consoleLock);
    expect("set console callback", nuboDevSetConsoleWrite(onConsole), NUBO_DEV_OK);

    count = nuboDevListDevices(devices);
    for (index = 0; index < count; ++index) {
        printf("device %d: kind %d name %s\n", index, (int)devices[index].kind,
               devices[index].name);
        if (strcmp(devices[index].name, argv[1]) == 0 && found < 0) {
            found = index;
        }
    }
    if (found < 0) {
        printf("FAILED: no listed device named %s\n", argv[1]);
        return 1;
    }
    expect("kind", (uint32_t)devices[found].kind, DEVICE_KIND_USB_DEBUG);
    id = devices[found].deviceId;

    slot = nuboDevConnect(&id);
    expect("connect", slot, (uint32_t)found + 1);
    expect("connect again", nuboDevConnect(&id), NUBO_DEV_ERR_ALREADY_CONNECTED);
    expect("disconnect", nuboDevDisconnect(), NUBO_DEV_OK);
    expect("disconnect again", nuboDevDisconnect(), NUBO_DEV_ERR_NOT_CONNECTED);
    expect("reconnect", nuboDevConnect(&id), slot);

    expect("install a missing file", nuboDevInstall(0, "Z:\\no\\such.zip", "app"),
           NUBO_DEV_ERR_OPEN_PACKAGE);
    expect("create package", nuboDevCreatePackage(argv[3], argv[2]), NUBO_DEV_OK);
    expect("install", nuboDevInstall(0, argv[3], "app"), 0);
    expect("launch", nuboDevLaunch(0, "app", 1, 2, 1, "x y"), 0);
    /* XON (0x11) and XOFF (0x13) as text, as message lengths and as a result: a port left with
     * software flow control would take them out of the stream. */
    expect("console output arrived",
           (uint32_t)waitForConsole("seventeen bytes\x11\nnineteen bytes\x13 ok\nthree\n", 5000),
           1);
    expect("console calls", (uint32_t)consoleCalls, 3);
    expect("kill, answered 0x13", nuboDevKill(0), 0x13);

    /* The device answers three requests, then falls silent. */
    started = GetTickCount();
    expect("uninstall on a silent device", nuboDevUninstall(0, "app"), NUBO_DEV_ERR_LINK_LOST);
    silentMs = GetTickCount() - started;
    printf("dropped after %lu ms\n", (unsigned long)silentMs);
    /* The silence began with the last keepalive, at most 200 ms before the request. */
    expect("dropped about 5000 ms into the silence", silentMs >= 4800 && silentMs < 8000, 1);
    expect("kill after the drop", nuboDevKill(0), NUBO_DEV_ERR_NOT_CONNECTED);
    expect("disconnect after the drop", nuboDevDisconnect(), NUBO_DEV_ERR_NOT_CONNECTED);

    printf("%s\n", failures == 0 ? "PASSED" : "FAILED");
    return failures == 0 ? 0 : 1;
}
