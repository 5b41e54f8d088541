/*
 * console_bench APP_DIR PACKAGE [SERIAL]: console throughput and a kill behind a console flood,
 * request round trips, the time from a launch's answer to its first console line, and the
 * process's processor time linked to a quiet device and with no link, through the nine exports of
 * the shipped library (the .so natively, a DLL under Wine), against tarn-devsim run with
 * --line-interval 0. APP_DIR holds the application whose console.txt the device streams on
 * launch; scripts/bench-link.sh writes it. Prints one line per figure.
 */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarn_device.h"

#ifdef _WIN32
#include <windows.h>
static double nowMs(void) {
    LARGE_INTEGER frequency, count;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&count);
    return (double)count.QuadPart * 1000.0 / (double)frequency.QuadPart;
}
static void pause1ms(void) {
    Sleep(1);
}
/* Processor time of the whole process, user and system, in milliseconds. */
static double cpuMs(void) {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    return ((double)kernel.dwLowDateTime + (double)kernel.dwHighDateTime * 4294967296.0 +
            (double)user.dwLowDateTime + (double)user.dwHighDateTime * 4294967296.0) /
           10000.0;
}
static void pauseMs(unsigned ms) {
    Sleep(ms);
}
#else
#include <sys/resource.h>
#include <time.h>
static double cpuMs(void) {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}
static void pauseMs(unsigned ms) {
    const struct timespec pause = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
}
#include <time.h>
static double nowMs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1000.0 + (double)now.tv_nsec / 1e6;
}
static void pause1ms(void) {
    const struct timespec pause = {0, 1000000};
    nanosleep(&pause, NULL);
}
#endif

static atomic_int messages;
static _Atomic double firstAt, lastAt;

static void TARN_DEVICE_CALLBACK onConsole(const char *text) {
    const double now = nowMs();
    (void)text;
    if (atomic_fetch_add(&messages, 1) == 0) {
        atomic_store(&firstAt, now);
    }
    atomic_store(&lastAt, now);
}

static int lineCount(const char *appDir) {
    char path[1024];
    int lines = 0;
    int c;
    FILE *file;
    snprintf(path, sizeof path, "%s/console.txt", appDir);
    file = fopen(path, "rb");
    if (file == NULL) {
        return -1;
    }
    while ((c = fgetc(file)) != EOF) {
        lines += c == '\n';
    }
    fclose(file);
    return lines;
}

/* Launches the application and waits until `until` messages arrived or 60 s passed. */
static double launchAndWait(int until, double *launchedAt) {
    uint32_t result;
    atomic_store(&messages, 0);
    *launchedAt = nowMs();
    result = nuboDevLaunch(0, "bench", 0, 0, 1, "");
    if (result != NUBO_DEV_OK) {
        printf("launch returned 0x%08lx\n", (unsigned long)result);
        return -1;
    }
    while (atomic_load(&messages) < until && nowMs() - *launchedAt < 60000) {
        pause1ms();
    }
    return atomic_load(&messages) >= until ? atomic_load(&lastAt) : -1;
}

static int compareDoubles(const void *a, const void *b) {
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

/* Kills with nothing running, which the device answers at once: median and largest. */
static void roundTrips(void) {
    enum { ROUNDS = 200 };
    static double took[ROUNDS];
    int i;
    for (i = 0; i < ROUNDS; ++i) {
        const double start = nowMs();
        nuboDevKill(0);
        took[i] = nowMs() - start;
    }
    qsort(took, ROUNDS, sizeof took[0], compareDoubles);
    printf("round trip (kill): median %.2f ms, max %.2f ms\n", took[ROUNDS / 2], took[ROUNDS - 1]);
}

/* From a launch's answer to its first console line, which the device sends right after it. */
static void firstLines(int lines) {
    enum { ROUNDS = 21 };
    static double took[ROUNDS];
    int i;
    for (i = 0; i < ROUNDS; ++i) {
        double answered;
        atomic_store(&messages, 0);
        if (nuboDevLaunch(0, "bench", 0, 0, 1, "") != NUBO_DEV_OK) {
            return;
        }
        answered = nowMs();
        while (atomic_load(&messages) == 0 && nowMs() - answered < 5000) {
            pause1ms();
        }
        took[i] = atomic_load(&firstAt) - answered;
        nuboDevKill(0);
        while (atomic_load(&messages) < lines && nowMs() - answered < 60000 &&
               nowMs() - atomic_load(&lastAt) < 200) {
            pause1ms(); /* what was already queued drains */
        }
    }
    qsort(took, ROUNDS, sizeof took[0], compareDoubles);
    printf("console delivery (launch answer to first line): median %.2f ms\n", took[ROUNDS / 2]);
}

/* The process's processor time over `ms` of doing nothing, as a share of one core. */
static double cpuPercent(unsigned ms) {
    const double before = cpuMs();
    pauseMs(ms);
    return (cpuMs() - before) * 100.0 / ms;
}

int main(int argc, char **argv) {
    DeviceInfo devices[NUBO_DEV_MAX_DEVICES];
    int count, chosen = 0, lines, i;
    double launchedAt, last, killed;
    uint32_t result;
    if (argc < 3) {
        fprintf(stderr, "usage: console_bench APP_DIR PACKAGE [SERIAL]\n");
        return 2;
    }
    lines = lineCount(argv[1]);
    count = nuboDevListDevices(devices);
    for (i = 0; argc > 3 && i < count; ++i) {
        if (strcmp(devices[i].name, argv[3]) == 0) {
            chosen = i;
        }
    }
    if (lines < 10 || count < 1 ||
        nuboDevConnect(&devices[chosen].deviceId) != (uint32_t)chosen + 1) {
        fprintf(stderr, "console_bench: no application lines or no device\n");
        return 1;
    }
    nuboDevSetConsoleWrite(onConsole);
    result = nuboDevCreatePackage(argv[2], argv[1]);
    if (result == NUBO_DEV_OK) {
        result = nuboDevInstall(0, argv[2], "bench");
    }
    if (result != NUBO_DEV_OK) {
        printf("packing or installing returned 0x%08lx\n", (unsigned long)result);
        return 1;
    }
    last = launchAndWait(lines, &launchedAt);
    if (last < 0) {
        printf("only %d of %d lines arrived\n", atomic_load(&messages), lines);
        return 1;
    }
    printf("lines %d: %.0f msg/s; the last %.1f ms after the launch\n", lines,
           (lines - 1) / ((last - atomic_load(&firstAt)) / 1000.0), last - launchedAt);
    nuboDevKill(0);

    /* Again, with a kill once a tenth is in: the device answers after what it has queued. */
    atomic_store(&messages, 0);
    launchedAt = nowMs();
    if (nuboDevLaunch(0, "bench", 0, 0, 1, "") != NUBO_DEV_OK) {
        return 1;
    }
    while (atomic_load(&messages) < lines / 10) {
        pause1ms();
    }
    result = nuboDevKill(0);
    killed = nowMs();
    printf("kill behind the flood: 0x%08lx, %.2f ms after the flood's last message (%d of %d)\n",
           (unsigned long)result, killed - atomic_load(&lastAt), atomic_load(&messages), lines);
    roundTrips();
    firstLines(lines);
    printf("CPU linked to a quiet device: %.3f %% of a core\n", cpuPercent(3000));
    nuboDevDisconnect();
    printf("CPU with no link: %.3f %% of a core\n", cpuPercent(3000));
    return 0;
}
