/*
 * fault_probe SERIAL STEP...
 * A host program for the fault matrix under Wine: it drives the shipped library through its
 * exports, one step after another, and checks each result. A step is NAME[,ARG[,ARG]]=EXPECTED:
 *   find=1                        list the devices; 1 if the one named SERIAL is among them
 *   connect=slot|NO_DEVICE|...    nuboDevConnect with that device's id ("slot": 1 to 8)
 *   disconnect=OK|NOT_CONNECTED
 *   install,PACKAGE,APP=...   uninstall,APP=...   kill=...
 *   create,PACKAGE,SOURCE=...
 *   sleep,MS=0                    pause (another process acts meanwhile)
 * EXPECTED is a result name (OK, NOT_CONNECTED, OPEN_PACKAGE, EMPTY_PACKAGE, NO_DEVICE,
 * CREATE_PACKAGE, ALREADY_CONNECTED, LINK_LOST), "slot", or a number; several may be joined with
 * "|". A suffix "@MS" also asks that the step end within MS milliseconds (to tell which rule ended
 * it: an unplug seen at once rather than the 5 s silence rule). Exits 0 when every step gave what
 * it expected.
 */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200809L /* clock_gettime */
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tarn_device.h"

#include "test_host.h"

static const struct {
    const char *name;
    uint32_t code;
} RESULTS[] = {
    {"OK", NUBO_DEV_OK},
    {"NOT_CONNECTED", NUBO_DEV_ERR_NOT_CONNECTED},
    {"OPEN_PACKAGE", NUBO_DEV_ERR_OPEN_PACKAGE},
    {"EMPTY_PACKAGE", NUBO_DEV_ERR_EMPTY_PACKAGE},
    {"NO_DEVICE", NUBO_DEV_ERR_NO_DEVICE},
    {"CREATE_PACKAGE", NUBO_DEV_ERR_CREATE_PACKAGE},
    {"ALREADY_CONNECTED", NUBO_DEV_ERR_ALREADY_CONNECTED},
    {"LINK_LOST", NUBO_DEV_ERR_LINK_LOST},
};

static int matchesOne(const char *expected, size_t length, uint32_t result) {
    size_t i;
    if (length == 4 && strncmp(expected, "slot", 4) == 0) {
        return result >= 1 && result <= 8;
    }
    for (i = 0; i < sizeof RESULTS / sizeof RESULTS[0]; ++i) {
        if (strlen(RESULTS[i].name) == length && strncmp(expected, RESULTS[i].name, length) == 0) {
            return result == RESULTS[i].code;
        }
    }
    return (uint32_t)strtoul(expected, NULL, 0) == result;
}

static int matches(const char *expected, uint32_t result) {
    for (;;) {
        const char *bar = strchr(expected, '|');
        const size_t length = bar != NULL ? (size_t)(bar - expected) : strlen(expected);
        if (matchesOne(expected, length, result)) {
            return 1;
        }
        if (bar == NULL) {
            return 0;
        }
        expected = bar + 1;
    }
}

static DeviceId deviceId;

/* Splits "NAME,A,B" in place; missing arguments are empty strings. */
static uint32_t run(const char *serial, char *step) {
    char *args[3] = {step, "", ""};
    int n;
    for (n = 1; n < 3; ++n) {
        char *colon = strchr(args[n - 1], ',');
        if (colon == NULL) {
            break;
        }
        *colon = '\0';
        args[n] = colon + 1;
    }
    if (strcmp(args[0], "find") == 0) {
        return (uint32_t)findDevice(serial, &deviceId);
    }
    if (strcmp(args[0], "connect") == 0) {
        return nuboDevConnect(&deviceId);
    }
    if (strcmp(args[0], "disconnect") == 0) {
        return nuboDevDisconnect();
    }
    if (strcmp(args[0], "install") == 0) {
        return nuboDevInstall(0, args[1], args[2]);
    }
    if (strcmp(args[0], "uninstall") == 0) {
        return nuboDevUninstall(0, args[1]);
    }
    if (strcmp(args[0], "kill") == 0) {
        return nuboDevKill(0);
    }
    if (strcmp(args[0], "create") == 0) {
        return nuboDevCreatePackage(args[1], args[2]);
    }
    if (strcmp(args[0], "sleep") == 0) {
        pauseMs((unsigned)strtoul(args[1], NULL, 10));
        return 0;
    }
    fprintf(stderr, "fault_probe: unknown step %s\n", args[0]);
    exit(2);
}

int main(int argc, char **argv) {
    int i;
    int failed = 0;
    if (argc < 3) {
        fprintf(stderr, "usage: fault_probe SERIAL STEP...\n");
        return 2;
    }
    for (i = 2; i < argc; ++i) {
        char *equals = strrchr(argv[i], '=');
        char *within;
        unsigned long started, took, limit = 0;
        uint32_t result;
        int good;
        if (equals == NULL) {
            fprintf(stderr, "fault_probe: step %s has no expected result\n", argv[i]);
            return 2;
        }
        *equals = '\0';
        within = strchr(equals + 1, '@');
        if (within != NULL) {
            *within = '\0';
            limit = strtoul(within + 1, NULL, 10);
        }
        started = milliseconds();
        result = run(argv[1], argv[i]);
        took = milliseconds() - started;
        good = matches(equals + 1, result) && (limit == 0 || took < limit);
        printf("%-10s -> 0x%08lx (expected %s) after %lu ms%s\n", argv[i], (unsigned long)result,
               equals + 1, took, good ? "" : "  FAILED");
        fflush(stdout);
        if (!good) {
            failed = 1;
        }
    }
    return failed;
}
