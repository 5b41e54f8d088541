/*
 * msvc_host: a host built the way an MSVC user builds one: compiled with clang-cl for the MSVC
 * ABI and linked by lld-link against tarn_device64.lib or tarn_device32.lib, the import libraries
 * the SDK ships for MSVC. This machine has no MSVC C runtime, so the program uses none: its entry
 * point is its own and kernel32 does the printing and sleeping.
 *
 *   msvc_host SERIAL APP_DIR
 *
 * Connects to the listed device with SERIAL, packs APP_DIR, installs, launches with the link
 * kept until the stdcall console callback has seen "Hello, tarn!", then kills and disconnects;
 * first it checks that requests without a link return NUBO_DEV_ERR_NOT_CONNECTED (which, in the
 * 32-bit build, also shows that the cdecl exports leave the stack as they found it).
 */
#include "tarn_device.h"

typedef void *Handle;
__declspec(dllimport) Handle __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(Handle file, const void *bytes, unsigned long size,
                                              unsigned long *written, void *overlapped);
__declspec(dllimport) void __stdcall Sleep(unsigned long milliseconds);
__declspec(dllimport) char *__stdcall GetCommandLineA(void);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int status);

#define STD_OUTPUT_HANDLE ((unsigned long)-11)

static volatile long greeted;

static unsigned long textLength(const char *text) {
    unsigned long length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    return length;
}

static void print(const char *text) {
    unsigned long written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, textLength(text), &written, 0);
}

static int contains(const char *text, const char *part) {
    for (; *text != '\0'; ++text) {
        unsigned long i = 0;
        while (part[i] != '\0' && text[i] == part[i]) {
            ++i;
        }
        if (part[i] == '\0') {
            return 1;
        }
    }
    return 0;
}

static int sameText(const char *a, const char *b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

static void TARN_DEVICE_CALLBACK onConsole(const char *text) {
    print(text);
    if (contains(text, "Hello, tarn!")) {
        greeted = 1;
    }
}

/* Prints "NAME: 0xXXXXXXXX" and says whether the result is the one wanted. */
static int expect(const char *name, uint32_t result, uint32_t wanted) {
    char line[] = ": 0x00000000\n";
    for (int digit = 0; digit < 8; ++digit) {
        line[4 + digit] = "0123456789ABCDEF"[(result >> (28 - 4 * digit)) & 0xFu];
    }
    print(name);
    print(line);
    return result == wanted;
}

/* The command line split in place at blanks; the test passes no quoted arguments. */
static int splitArguments(char *line, char **words, int room) {
    int count = 0;
    while (*line != '\0' && count < room) {
        while (*line == ' ') {
            *line++ = '\0';
        }
        if (*line == '\0') {
            break;
        }
        words[count++] = line;
        while (*line != '\0' && *line != ' ') {
            ++line;
        }
    }
    return count;
}

static int runWithDevice(const char *serial, const char *appDir) {
    DeviceInfo devices[NUBO_DEV_MAX_DEVICES];
    int32_t count = nuboDevListDevices(devices);
    const DeviceInfo *device = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (sameText(devices[i].name, serial)) {
            device = &devices[i];
        }
    }
    if (device == 0) {
        print("the device is not listed\n");
        return 0;
    }
    uint32_t slot = nuboDevConnect(&device->deviceId);
    if (slot < 1 || slot > NUBO_DEV_MAX_DEVICES) {
        return expect("connect", slot, 1);
    }
    int ok = expect("pack", nuboDevCreatePackage("msvc_host.zip", appDir), NUBO_DEV_OK) &&
             expect("install", nuboDevInstall(0, "msvc_host.zip", "msvchost"), NUBO_DEV_OK) &&
             expect("launch", nuboDevLaunch(0, "msvchost", 0, 0, 1, ""), NUBO_DEV_OK);
    if (ok) {
        for (int i = 0; i < 200 && !greeted; ++i) {
            Sleep(50);
        }
        ok = greeted;
        print(ok ? "greeting: seen\n" : "greeting: missing\n");
        ok = expect("kill", nuboDevKill(0), NUBO_DEV_OK) && ok;
    }
    return expect("disconnect", nuboDevDisconnect(), NUBO_DEV_OK) && ok;
}

void hostMain(void) {
    char *words[4];
    int count = splitArguments(GetCommandLineA(), words, 4);
    if (count != 3) {
        print("usage: msvc_host SERIAL APP_DIR\n");
        ExitProcess(2);
    }
    int ok = expect("console", nuboDevSetConsoleWrite(onConsole), NUBO_DEV_OK) &&
             expect("kill without a link", nuboDevKill(7), NUBO_DEV_ERR_NOT_CONNECTED) &&
             expect("launch without a link", nuboDevLaunch(0, "x", 1, 2, 3, "y"),
                    NUBO_DEV_ERR_NOT_CONNECTED) &&
             runWithDevice(words[1], words[2]);
    nuboDevSetConsoleWrite(0);
    ExitProcess(ok ? 0 : 1);
}
