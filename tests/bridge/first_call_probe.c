/* Calls one export as the first call of a fresh process, through the shipped library, and
 * checks its result; "race" makes the first call from several threads at once. Written in plain
 * C99 so the public header is checked from C as well. */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200112L /* pthread barriers */
#endif
#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>

#include <process.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <pthread.h>
#endif

#include "tarn_device.h"

static void TARN_DEVICE_CALLBACK ignoreConsole(const char *text) {
    (void)text;
}

#define RACERS 8
static uint32_t raceResults[RACERS];

#ifdef _WIN32
static HANDLE startRace;

static unsigned __stdcall racer(void *slot) {
    WaitForSingleObject(startRace, INFINITE);
    raceResults[(size_t)slot] = nuboDevSetConsoleWrite(ignoreConsole);
    return 0;
}

/* The threads of this process now running. */
static int threadCount(void) {
    THREADENTRY32 entry;
    int count = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return -1;
    }
    entry.dwSize = sizeof entry;
    if (Thread32First(snapshot, &entry)) {
        do {
            count += entry.th32OwnerProcessID == GetCurrentProcessId();
        } while (Thread32Next(snapshot, &entry));
    }
    CloseHandle(snapshot);
    return count;
}

static void race(void) {
    HANDLE threads[RACERS];
    size_t i;
    startRace = CreateEventA(NULL, TRUE, FALSE, NULL);
    for (i = 0; i < RACERS; ++i) {
        threads[i] = (HANDLE)_beginthreadex(NULL, 0, racer, (void *)i, 0, NULL);
    }
    SetEvent(startRace);
    WaitForMultipleObjects(RACERS, threads, TRUE, INFINITE);
    for (i = 0; i < RACERS; ++i) {
        CloseHandle(threads[i]);
    }
    CloseHandle(startRace);
}

static void startRuntimeThreads(void) {}
#else
static pthread_barrier_t startRace;

static void *racer(void *slot) {
    pthread_barrier_wait(&startRace);
    raceResults[(size_t)slot] = nuboDevSetConsoleWrite(ignoreConsole);
    return NULL;
}

static int threadCount(void) {
    int count = 0;
    struct dirent *item;
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == NULL) {
        return -1;
    }
    while ((item = readdir(tasks)) != NULL) {
        count += item->d_name[0] != '.';
    }
    closedir(tasks);
    return count;
}

static void *idle(void *unused) {
    return unused;
}

/* A sanitizer runtime starts a thread of its own with the process's first new thread; one
 * thread started and joined first keeps that out of the count. */
static void startRuntimeThreads(void) {
    pthread_t thread;
    pthread_create(&thread, NULL, idle, NULL);
    pthread_join(thread, NULL);
}

static void race(void) {
    pthread_t threads[RACERS];
    size_t i;
    pthread_barrier_init(&startRace, NULL, RACERS);
    for (i = 0; i < RACERS; ++i) {
        pthread_create(&threads[i], NULL, racer, (void *)i);
    }
    for (i = 0; i < RACERS; ++i) {
        pthread_join(threads[i], NULL);
    }
    pthread_barrier_destroy(&startRace);
}
#endif

/* RACERS threads make the first call at the same moment: each gets NUBO_DEV_OK, and exactly one
 * thread, the receiver, is left running besides the ones this process had before. */
static int raceFirstCalls(void) {
    int before;
    int after;
    int failed = 0;
    size_t i;
    startRuntimeThreads();
    before = threadCount();
    race();
    after = threadCount();
    for (i = 0; i < RACERS; ++i) {
        failed |= raceResults[i] != NUBO_DEV_OK;
    }
    printf("race: %d first calls, %s; threads %d before, %d after\n", RACERS,
           failed ? "some failed" : "each returned 0x00000000", before, after);
    return failed || before < 1 || after != before + 1;
}

static int expect(const char *what, uint32_t got, uint32_t want) {
    if (got != want) {
        printf("%s returned 0x%08lx, expected 0x%08lx\n", what, (unsigned long)got,
               (unsigned long)want);
        return 1;
    }
    printf("%s returned 0x%08lx as expected\n", what, (unsigned long)got);
    return 0;
}

int main(int argc, char **argv) {
    DeviceId id;
    DeviceInfo devices[NUBO_DEV_MAX_DEVICES];
    const char *which = argc > 1 ? argv[1] : "";
    memset(&id, 0, sizeof id);
    if (strcmp(which, "disconnect") == 0) {
        return expect(which, nuboDevDisconnect(), NUBO_DEV_ERR_NOT_CONNECTED);
    }
    if (strcmp(which, "set-console-write") == 0) {
        return expect(which, nuboDevSetConsoleWrite(ignoreConsole), NUBO_DEV_OK);
    }
    if (strcmp(which, "connect") == 0) {
        return expect(which, nuboDevConnect(&id), NUBO_DEV_ERR_NO_DEVICE);
    }
    if (strcmp(which, "install") == 0) {
        return expect(which, nuboDevInstall(7u, "missing.zip", "app"), NUBO_DEV_ERR_NOT_CONNECTED);
    }
    if (strcmp(which, "uninstall") == 0) {
        return expect(which, nuboDevUninstall(0xFFFFFFFFu, "app"), NUBO_DEV_ERR_NOT_CONNECTED);
    }
    if (strcmp(which, "launch") == 0) {
        return expect(which, nuboDevLaunch(1u, "app", 0, 255, 1, ""), NUBO_DEV_ERR_NOT_CONNECTED);
    }
    if (strcmp(which, "kill") == 0) {
        return expect(which, nuboDevKill(0u), NUBO_DEV_ERR_NOT_CONNECTED);
    }
    if (strcmp(which, "list") == 0) {
        /* Without a registered device the listing is a count of zero, never an error code. */
        int32_t count = nuboDevListDevices(devices);
        printf("list returned %ld\n", (long)count);
        return (count >= 0 && count <= NUBO_DEV_MAX_DEVICES) ? 0 : 1;
    }
    if (strcmp(which, "race") == 0) {
        return raceFirstCalls();
    }
    printf("usage: first_call_probe "
           "disconnect|set-console-write|connect|install|uninstall|launch|kill|list|race\n");
    return 2;
}
