/*
 * request_limit: how a host puts a time limit on a request. The library waits for the device's
 * answer without limit: the link drops only when the device sends nothing for more than 5 s or
 * goes away. A device that keeps the link alive but never answers (a confused firmware) would
 * hold the call for ever, so a host that wants a limit calls nuboDevDisconnect from another
 * thread: the waiting request then returns NUBO_DEV_ERR_LINK_LOST at once. nuboDevDisconnect is
 * the one call that may be made while another thread is inside a request.
 *
 *   request_limit SECONDS [SERIAL]
 *
 * Connects to the first device (or the one with SERIAL) and asks it to stop the running
 * application, disconnecting from a watchdog thread when no answer came within SECONDS.
 * Exit status 0 when the device answered (whatever it answered), 2 when the limit ended the
 * request, 1 on any other failure. Linked against the library (tarn_device64.lib or .dll.a,
 * libtarn_device.so); see the README's SDK section.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarn_device.h"

/* The watchdog: waits until the request is done or the limit passes, then disconnects. */
struct Watchdog;
static struct Watchdog *startWatchdog(unsigned milliseconds);
/* Tells the watchdog the request returned, waits for it and says whether it disconnected. */
static int stopWatchdog(struct Watchdog *watchdog);

#ifdef _WIN32
#include <windows.h>
struct Watchdog {
    HANDLE done; /* set when the request returned */
    HANDLE thread;
    DWORD milliseconds;
    volatile LONG fired;
};
static DWORD WINAPI watch(void *argument) {
    struct Watchdog *watchdog = argument;
    if (WaitForSingleObject(watchdog->done, watchdog->milliseconds) == WAIT_TIMEOUT) {
        InterlockedExchange(&watchdog->fired, 1);
        nuboDevDisconnect();
    }
    return 0;
}
static struct Watchdog *startWatchdog(unsigned milliseconds) {
    struct Watchdog *watchdog = calloc(1, sizeof *watchdog);
    if (watchdog == NULL) {
        return NULL;
    }
    watchdog->milliseconds = milliseconds;
    watchdog->done = CreateEventA(NULL, TRUE, FALSE, NULL);
    watchdog->thread =
        watchdog->done == NULL ? NULL : CreateThread(NULL, 0, watch, watchdog, 0, NULL);
    if (watchdog->thread == NULL) {
        if (watchdog->done != NULL) {
            CloseHandle(watchdog->done);
        }
        free(watchdog);
        return NULL;
    }
    return watchdog;
}
static int stopWatchdog(struct Watchdog *watchdog) {
    SetEvent(watchdog->done);
    WaitForSingleObject(watchdog->thread, INFINITE);
    CloseHandle(watchdog->thread);
    CloseHandle(watchdog->done);
    int fired = watchdog->fired != 0;
    free(watchdog);
    return fired;
}
#else
#include <errno.h>
#include <pthread.h>
#include <time.h>
struct Watchdog {
    pthread_mutex_t lock;
    pthread_cond_t changed;
    struct timespec deadline; /* CLOCK_REALTIME, as pthread_cond_timedwait takes it */
    int done;
    int fired;
    pthread_t thread;
};
static void *watch(void *argument) {
    struct Watchdog *watchdog = argument;
    pthread_mutex_lock(&watchdog->lock);
    int waited = 0;
    while (!watchdog->done && waited != ETIMEDOUT) {
        waited = pthread_cond_timedwait(&watchdog->changed, &watchdog->lock, &watchdog->deadline);
    }
    /* Disconnecting under the lock: the request cannot have been marked done meanwhile. */
    if (!watchdog->done) {
        watchdog->fired = 1;
        nuboDevDisconnect();
    }
    pthread_mutex_unlock(&watchdog->lock);
    return NULL;
}
static struct Watchdog *startWatchdog(unsigned milliseconds) {
    struct Watchdog *watchdog = calloc(1, sizeof *watchdog);
    if (watchdog == NULL) {
        return NULL;
    }
    pthread_mutex_init(&watchdog->lock, NULL);
    pthread_cond_init(&watchdog->changed, NULL);
    clock_gettime(CLOCK_REALTIME, &watchdog->deadline);
    long nanoseconds = watchdog->deadline.tv_nsec + (long)(milliseconds % 1000u) * 1000000L;
    watchdog->deadline.tv_sec += (time_t)(milliseconds / 1000u) + nanoseconds / 1000000000L;
    watchdog->deadline.tv_nsec = nanoseconds % 1000000000L;
    if (pthread_create(&watchdog->thread, NULL, watch, watchdog) != 0) {
        free(watchdog);
        return NULL;
    }
    return watchdog;
}
static int stopWatchdog(struct Watchdog *watchdog) {
    pthread_mutex_lock(&watchdog->lock);
    watchdog->done = 1;
    pthread_cond_signal(&watchdog->changed);
    pthread_mutex_unlock(&watchdog->lock);
    pthread_join(watchdog->thread, NULL);
    int fired = watchdog->fired;
    pthread_mutex_destroy(&watchdog->lock);
    pthread_cond_destroy(&watchdog->changed);
    free(watchdog);
    return fired;
}
#endif

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: request_limit SECONDS [SERIAL]\n");
        return 1;
    }
    double seconds = atof(argv[1]);
    const char *serial = argc == 3 ? argv[2] : NULL;
    DeviceInfo devices[NUBO_DEV_MAX_DEVICES];
    int32_t count = nuboDevListDevices(devices);
    int32_t chosen = -1;
    for (int32_t i = 0; i < count && chosen < 0; ++i) {
        if (serial == NULL || strncmp(devices[i].name, serial, sizeof devices[i].name) == 0) {
            chosen = i;
        }
    }
    if (chosen < 0) {
        printf("no device%s%s is listed\n", serial != NULL ? " " : "",
               serial != NULL ? serial : "");
        return 1;
    }
    uint32_t slot = nuboDevConnect(&devices[chosen].deviceId);
    if (slot < 1 || slot > NUBO_DEV_MAX_DEVICES) {
        printf("connect: 0x%08X\n", (unsigned)slot);
        return 1;
    }
    printf("connected to %.*s\n", (int)sizeof devices[chosen].name, devices[chosen].name);
    fflush(stdout);

    struct Watchdog *watchdog = startWatchdog((unsigned)(seconds * 1000.0));
    if (watchdog == NULL) {
        printf("no watchdog thread\n");
        nuboDevDisconnect();
        return 1;
    }
    uint32_t result = nuboDevKill(0);
    int ended = stopWatchdog(watchdog);
    if (ended && result == NUBO_DEV_ERR_LINK_LOST) {
        printf("kill: no answer within %g s; ended by disconnecting (0x%08X)\n", seconds,
               (unsigned)result);
        return 2; /* the link is closed already */
    }
    printf("kill: 0x%08X\n", (unsigned)result);
    nuboDevDisconnect();
    return result == NUBO_DEV_ERR_LINK_LOST ? 1 : 0;
}
