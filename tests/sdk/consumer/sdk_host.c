/*
 * sdk_host: a host program as a user of the installed SDK writes it: the public header, the
 * library linked through what find_package or pkg-config gave (no dlopen, no build tree).
 *
 *   sdk_host SERIAL APP_DIR
 *
 * Connects to the listed device with SERIAL, packs APP_DIR, installs, launches with the link
 * kept until the console shows "Hello, tarn!", then kills, uninstalls and disconnects. Every
 * step prints its result; exit status 0 only when each step succeeded.
 */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#endif
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#include "tarn_device.h"

#ifdef _WIN32
#include <windows.h>
static void sleepMs(unsigned milliseconds) {
    Sleep(milliseconds);
}
#else
#include <time.h>
static void sleepMs(unsigned milliseconds) {
    struct timespec delay = {0, (long)milliseconds * 1000000L};
    nanosleep(&delay, NULL);
}
#endif

static atomic_int greeted;

static void TARN_DEVICE_CALLBACK onConsole(const char *text) {
    fputs(text, stdout);
    fflush(stdout);
    if (strstr(text, "Hello, tarn!") != NULL) {
        atomic_store(&greeted, 1);
    }
}

static int step(const char *name, uint32_t result) {
    printf("%s: 0x%08X\n", name, (unsigned)result);
    fflush(stdout);
    return result == NUBO_DEV_OK;
}

static const DeviceInfo *findDevice(const DeviceInfo *devices, int32_t count, const char *serial) {
    for (int32_t i = 0; i < count; ++i) {
        if (strcmp(devices[i].name, serial) == 0) {
            return &devices[i];
        }
    }
    return NULL;
}

static int waitForGreeting(void) {
    for (int i = 0; i < 200 && !atomic_load(&greeted); ++i) {
        sleepMs(50);
    }
    return atomic_load(&greeted);
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: sdk_host SERIAL APP_DIR\n");
        return 2;
    }
    DeviceInfo devices[NUBO_DEV_MAX_DEVICES];
    int32_t count = nuboDevListDevices(devices);
    const DeviceInfo *device = findDevice(devices, count, argv[1]);
    if (device == NULL) {
        printf("no device %s among %d listed\n", argv[1], (int)count);
        return 1;
    }
    uint32_t slot = nuboDevConnect(&device->deviceId);
    printf("connect: %u\n", (unsigned)slot);
    if (slot < 1 || slot > NUBO_DEV_MAX_DEVICES) {
        return 1;
    }
    int ok = step("console", nuboDevSetConsoleWrite(onConsole)) &&
             step("pack", nuboDevCreatePackage("sdk_host.zip", argv[2])) &&
             step("install", nuboDevInstall(0, "sdk_host.zip", "sdkhost")) &&
             step("launch", nuboDevLaunch(0, "sdkhost", 0, 0, 1, ""));
    if (ok) {
        ok = waitForGreeting();
        printf("greeting: %s\n", ok ? "seen" : "missing");
        ok = step("kill", nuboDevKill(0)) && ok;
        ok = step("uninstall", nuboDevUninstall(0, "sdkhost")) && ok;
    }
    nuboDevSetConsoleWrite(NULL);
    ok = step("disconnect", nuboDevDisconnect()) && ok;
    remove("sdk_host.zip");
    return ok ? 0 : 1;
}
