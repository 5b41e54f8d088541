/*
 * host_example: what a host tool does with tarn_device, using only the public header and the nine
 * exports, loaded at run time (LoadLibraryA/GetProcAddress on Windows, dlopen/dlsym on Linux).
 *
 *   host_example APP_DIR APP_NAME [SERIAL]
 *
 * Lists the devices, connects to the first one (or the one with SERIAL), packs APP_DIR into
 * APP_NAME.zip, installs and launches it with the link kept, prints its console output for three
 * seconds, stops it and disconnects. Exit status 0 on success, 1 on any failure.
 */
#include <stdio.h>
#include <string.h>

#include "tarn_device.h"

#ifdef _WIN32
#include <windows.h>
typedef HMODULE Library;
static Library openLibrary(void) {
    return LoadLibraryA(sizeof(void *) == 8 ? "tarn_device64.dll" : "tarn_device32.dll");
}
/* Function pointers cannot be converted to void * in ISO C, so the bits are copied. */
static int copyExport(Library library, const char *name, void *slot, size_t size) {
    FARPROC address = GetProcAddress(library, name);
    memcpy(slot, &address, size);
    return address != NULL;
}
static void sleepMs(unsigned milliseconds) {
    Sleep(milliseconds);
}
#else
#include <dlfcn.h>
#include <time.h>
typedef void *Library;
static Library openLibrary(void) {
    return dlopen("libtarn_device.so", RTLD_NOW);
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
#endif

/* The nine exports, as function pointer types. */
typedef int32_t(TARN_DEVICE_CALL *ListDevicesFn)(DeviceInfo *devices);
typedef uint32_t(TARN_DEVICE_CALL *ConnectFn)(const DeviceId *id);
typedef uint32_t(TARN_DEVICE_CALL *DisconnectFn)(void);
typedef uint32_t(TARN_DEVICE_CALL *CreatePackageFn)(const char *packagePath, const char *sourceDir);
typedef uint32_t(TARN_DEVICE_CALL *InstallFn)(uint32_t reserved, const char *packagePath,
                                              const char *appName);
typedef uint32_t(TARN_DEVICE_CALL *UninstallFn)(uint32_t reserved, const char *appName);
typedef uint32_t(TARN_DEVICE_CALL *LaunchFn)(uint32_t reserved, const char *appName,
                                             uint8_t launchOption1, uint8_t launchOption2,
                                             uint8_t keepLink, const char *arguments);
typedef uint32_t(TARN_DEVICE_CALL *KillFn)(uint32_t reserved);
typedef uint32_t(TARN_DEVICE_CALL *SetConsoleWriteFn)(ConsoleWriteCallback callback);

struct Api {
    ListDevicesFn listDevices;
    ConnectFn connect;
    DisconnectFn disconnect;
    CreatePackageFn createPackage;
    InstallFn install;
    UninstallFn uninstall;
    LaunchFn launch;
    KillFn kill;
    SetConsoleWriteFn setConsoleWrite;
};

static int bindExport(Library library, const char *name, void *slot, size_t size) {
    if (!copyExport(library, name, slot, size)) {
        fprintf(stderr, "the library has no export %s\n", name);
        return 0;
    }
    return 1;
}

static int loadApi(struct Api *api) {
    Library library = openLibrary();
    if (library == NULL) {
        fprintf(stderr, "cannot load the tarn_device library\n");
        return 0;
    }
    /* The library stays loaded until the process ends: its receiver thread runs its code. */
    return bindExport(library, "nuboDevListDevices", &api->listDevices, sizeof api->listDevices) &&
           bindExport(library, "nuboDevConnect", &api->connect, sizeof api->connect) &&
           bindExport(library, "nuboDevDisconnect", &api->disconnect, sizeof api->disconnect) &&
           bindExport(library, "nuboDevCreatePackage", &api->createPackage,
                      sizeof api->createPackage) &&
           bindExport(library, "nuboDevInstall", &api->install, sizeof api->install) &&
           bindExport(library, "nuboDevUninstall", &api->uninstall, sizeof api->uninstall) &&
           bindExport(library, "nuboDevLaunch", &api->launch, sizeof api->launch) &&
           bindExport(library, "nuboDevKill", &api->kill, sizeof api->kill) &&
           bindExport(library, "nuboDevSetConsoleWrite", &api->setConsoleWrite,
                      sizeof api->setConsoleWrite);
}

/* Runs on the library's receiver thread; the text ends with a zero byte the library adds. */
static void TARN_DEVICE_CALLBACK printConsole(const char *text) {
    fputs(text, stdout);
    fflush(stdout);
}

static int check(const char *step, uint32_t result) {
    printf("%s: 0x%08lX\n", step, (unsigned long)result);
    return result == NUBO_DEV_OK;
}

int main(int argc, char **argv) {
    struct Api api;
    DeviceInfo devices[NUBO_DEV_MAX_DEVICES];
    char package[512];
    int32_t count;
    int32_t chosen = 0;
    uint32_t slot;
    int ok;

    if (argc < 3) {
        fprintf(stderr, "usage: %s APP_DIR APP_NAME [SERIAL]\n", argv[0]);
        return 1;
    }
    if (!loadApi(&api)) {
        return 1;
    }

    count = api.listDevices(devices);
    printf("devices: %ld\n", (long)count);
    for (chosen = 0; chosen < count; ++chosen) {
        if (argc < 4 || strcmp(devices[chosen].name, argv[3]) == 0) {
            break;
        }
    }
    if (chosen == count) {
        fprintf(stderr, "no device to connect to\n");
        return 1;
    }
    slot = api.connect(&devices[chosen].deviceId);
    if (slot < 1 || slot > NUBO_DEV_MAX_DEVICES) {
        printf("connect: 0x%08lX\n", (unsigned long)slot);
        return 1;
    }
    printf("connected to %s in slot %lu\n", devices[chosen].name, (unsigned long)slot);

    snprintf(package, sizeof package, "%s.zip", argv[2]);
    ok = check("create package", api.createPackage(package, argv[1])) &&
         check("install", api.install(0, package, argv[2]));
    if (ok) {
        api.setConsoleWrite(printConsole);
        /* keepLink 1: the link stays open, so the console output keeps coming. */
        ok = check("launch", api.launch(0, argv[2], 0, 0, 1, ""));
        if (ok) {
            sleepMs(3000);
            ok = check("kill", api.kill(0));
        }
        api.setConsoleWrite(NULL);
    }
    check("disconnect", api.disconnect());
    remove(package);
    return ok ? 0 : 1;
}
