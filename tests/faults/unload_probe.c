/*
 * unload_probe LIBRARY [SERIAL APP_DIR PACKAGE]
 * A host that unloads the library while it works: loads LIBRARY at run time (LoadLibraryA,
 * dlopen), and unloads it (FreeLibrary, dlclose) while the receiver thread runs. With only
 * LIBRARY, right after a first call with no link; with a device, while linked to the device
 * SERIAL with console output flowing (APP_DIR packed into PACKAGE, installed and launched with
 * the link kept). The process must live on: the console keeps arriving at the callback, which
 * is this program's own code, and a second load reaches the same link. Exits 0 when it did.
 */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#endif
#include <stdio.h>
#include <string.h>

#include "tarn_device.h"

#ifdef _WIN32
#include <windows.h>
typedef HMODULE Library;
static Library openLibrary(const char *path) {
    return LoadLibraryA(path);
}
static int closeLibrary(Library library) {
    return FreeLibrary(library) ? 0 : -1;
}
static int copyExport(Library library, const char *name, void *slot, size_t size) {
    FARPROC address = GetProcAddress(library, name);
    memcpy(slot, &address, size);
    return address != NULL;
}
static void sleepMs(unsigned milliseconds) {
    Sleep(milliseconds);
}
static volatile LONG lines;
static void countLine(void) {
    InterlockedIncrement(&lines);
}
static long linesSeen(void) {
    return InterlockedCompareExchange(&lines, 0, 0);
}
#else
#include <dlfcn.h>
#include <time.h>
typedef void *Library;
static Library openLibrary(const char *path) {
    return dlopen(path, RTLD_NOW);
}
static int closeLibrary(Library library) {
    return dlclose(library);
}
static int copyExport(Library library, const char *name, void *slot, size_t size) {
    void *address = dlsym(library, name);
    memcpy(slot, &address, size);
    return address != NULL;
}
static void sleepMs(unsigned milliseconds) {
    struct timespec delay;
    delay.tv_sec = (time_t)(milliseconds / 1000u);
    delay.tv_nsec = (long)(milliseconds % 1000u) * 1000000L;
    nanosleep(&delay, NULL);
}
static long lines;
static void countLine(void) {
    __atomic_add_fetch(&lines, 1, __ATOMIC_SEQ_CST);
}
static long linesSeen(void) {
    return __atomic_load_n(&lines, __ATOMIC_SEQ_CST);
}
#endif

typedef int32_t(TARN_DEVICE_CALL *ListDevicesFn)(DeviceInfo *devices);
typedef uint32_t(TARN_DEVICE_CALL *ConnectFn)(const DeviceId *id);
typedef uint32_t(TARN_DEVICE_CALL *DisconnectFn)(void);
typedef uint32_t(TARN_DEVICE_CALL *CreatePackageFn)(const char *packagePath, const char *sourceDir);
typedef uint32_t(TARN_DEVICE_CALL *InstallFn)(uint32_t reserved, const char *packagePath,
                                              const char *appName);
typedef uint32_t(TARN_DEVICE_CALL *LaunchFn)(uint32_t reserved, const char *appName,
                                             uint8_t launchOption1, uint8_t launchOption2,
                                             uint8_t keepLink, const char *arguments);
typedef uint32_t(TARN_DEVICE_CALL *SetConsoleWriteFn)(ConsoleWriteCallback callback);

struct Api {
    ListDevicesFn listDevices;
    ConnectFn connect;
    DisconnectFn disconnect;
    CreatePackageFn createPackage;
    InstallFn install;
    LaunchFn launch;
    SetConsoleWriteFn setConsoleWrite;
};

static int bindApi(Library library, struct Api *api) {
    return copyExport(library, "nuboDevListDevices", &api->listDevices, sizeof api->listDevices) &&
           copyExport(library, "nuboDevConnect", &api->connect, sizeof api->connect) &&
           copyExport(library, "nuboDevDisconnect", &api->disconnect, sizeof api->disconnect) &&
           copyExport(library, "nuboDevCreatePackage", &api->createPackage,
                      sizeof api->createPackage) &&
           copyExport(library, "nuboDevInstall", &api->install, sizeof api->install) &&
           copyExport(library, "nuboDevLaunch", &api->launch, sizeof api->launch) &&
           copyExport(library, "nuboDevSetConsoleWrite", &api->setConsoleWrite,
                      sizeof api->setConsoleWrite);
}

static void TARN_DEVICE_CALLBACK onConsole(const char *text) {
    (void)text;
    countLine();
}

/* Waits up to 10 s until the callback has seen `count` lines. */
static int waitForLines(long count) {
    int waited;
    for (waited = 0; waited < 1000 && linesSeen() < count; ++waited) {
        sleepMs(10);
    }
    return linesSeen() >= count;
}

static int check(const char *what, uint32_t got, uint32_t want) {
    printf("%s: 0x%08lx\n", what, (unsigned long)got);
    if (got != want) {
        printf("FAILED: %s, expected 0x%08lx\n", what, (unsigned long)want);
        return 0;
    }
    return 1;
}

/* Links to SERIAL and starts an application whose console output keeps flowing. */
static int linkWithConsoleFlowing(const struct Api *api, const char *serial, const char *appDir,
                                  const char *package) {
    DeviceInfo devices[NUBO_DEV_MAX_DEVICES];
    const int32_t count = api->listDevices(devices);
    int32_t i;
    uint32_t slot;
    for (i = 0; i < count && strcmp(devices[i].name, serial) != 0; ++i) {
    }
    if (i == count) {
        printf("FAILED: no device %s among %ld\n", serial, (long)count);
        return 0;
    }
    slot = api->connect(&devices[i].deviceId);
    printf("connect: %lu\n", (unsigned long)slot);
    return slot >= 1 && slot <= NUBO_DEV_MAX_DEVICES &&
           check("create package", api->createPackage(package, appDir), NUBO_DEV_OK) &&
           check("install", api->install(0, package, "flow"), NUBO_DEV_OK) &&
           check("set console write", api->setConsoleWrite(onConsole), NUBO_DEV_OK) &&
           check("launch", api->launch(0, "flow", 0, 0, 1, ""), NUBO_DEV_OK) && waitForLines(20);
}

int main(int argc, char **argv) {
    struct Api api;
    Library library;
    long before;
    if (argc != 2 && argc != 5) {
        fprintf(stderr, "usage: unload_probe LIBRARY [SERIAL APP_DIR PACKAGE]\n");
        return 2;
    }
    library = openLibrary(argv[1]);
    if (library == NULL || !bindApi(library, &api)) {
        printf("FAILED: cannot load %s\n", argv[1]);
        return 1;
    }
    if (argc == 2) {
        if (!check("set console write", api.setConsoleWrite(onConsole), NUBO_DEV_OK)) {
            return 1;
        }
    } else if (!linkWithConsoleFlowing(&api, argv[2], argv[3], argv[4])) {
        return 1;
    }
    before = linesSeen();
    if (closeLibrary(library) != 0) {
        printf("FAILED: the library could not be unloaded\n");
        return 1;
    }
    printf("unloaded after %ld console lines\n", before);
    fflush(stdout);
    /* The receiver runs on: with a link, lines keep arriving; without, it idles. */
    if (argc == 2) {
        sleepMs(200);
    } else if (!waitForLines(before + 50)) {
        printf("FAILED: the console stopped at %ld lines after the unload\n", linesSeen());
        return 1;
    }
    library = openLibrary(argv[1]);
    if (library == NULL || !bindApi(library, &api)) {
        printf("FAILED: cannot load %s again\n", argv[1]);
        return 1;
    }
    printf("alive after the unload: %ld console lines\n", linesSeen());
    /* Loaded again, it is the same library with the same link. */
    return check("disconnect", api.disconnect(),
                 argc == 2 ? NUBO_DEV_ERR_NOT_CONNECTED : NUBO_DEV_OK)
               ? 0
               : 1;
}
