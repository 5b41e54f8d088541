/*
 * link_steps MODE SERIAL ...: a host of the nine exports for the link's step tests, natively or
 * under Wine, against tarn-devsim named SERIAL.
 *   kills SERIAL N          N kills, each answered 0x13 (nothing runs) by a device that answers
 *                           at the header: every answer counts.
 *   hold SERIAL READY STOP  links, creates the file READY, and keeps the link until STOP exists.
 *   second SERIAL           a connect while another host holds the port: refused (NO_DEVICE).
 *   installs SERIAL PACKAGE N  N installs of PACKAGE, each the device's 0 or, while the device
 *                           is frozen, NUBO_DEV_ERR_LINK_LOST followed by connecting again until
 *                           it opens; never another answer. A request that never ends keeps it
 *                           from exiting; the caller's time limit then fails the run.
 * Exits 0 when every result was as said.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarn_device.h"

#include "test_host.h"

static DeviceId deviceId;

static int linked(void) {
    const uint32_t slot = nuboDevConnect(&deviceId);
    return slot >= 1 && slot <= NUBO_DEV_MAX_DEVICES;
}

static int exists(const char *path) {
    FILE *file = fopen(path, "rb");
    if (file != NULL) {
        fclose(file);
    }
    return file != NULL;
}

static int kills(long count) {
    long i;
    for (i = 0; i < count; ++i) {
        const uint32_t result = nuboDevKill(0);
        if (result != 0x13) {
            printf("kill %ld: 0x%08lx\n", i + 1, (unsigned long)result);
            return 1;
        }
    }
    printf("%ld kills, each answered\n", count);
    return 0;
}

static int hold(const char *ready, const char *stop) {
    FILE *file = fopen(ready, "wb");
    if (file == NULL) {
        return 1;
    }
    fclose(file);
    while (!exists(stop)) {
        pauseMs(20);
    }
    return nuboDevDisconnect() != NUBO_DEV_OK;
}

/* Connects again until the port opens (the device frozen meanwhile), at most a minute. */
static int relink(void) {
    const unsigned long end = milliseconds() + 60000ul;
    while (!linked()) {
        if ((long)(end - milliseconds()) < 0) {
            return 0;
        }
        pauseMs(100);
    }
    return 1;
}

static int installs(const char *package, long count) {
    long i, lost = 0;
    unsigned long longest = 0;
    for (i = 0; i < count; ++i) {
        const unsigned long start = milliseconds();
        const uint32_t result = nuboDevInstall(0, package, "soak");
        const unsigned long took = milliseconds() - start;
        longest = took > longest ? took : longest;
        if (result == NUBO_DEV_ERR_LINK_LOST) {
            ++lost;
            if (!relink()) {
                printf("install %ld: the link lost, and the port never opened again\n", i + 1);
                return 1;
            }
        } else if (result != 0) {
            printf("install %ld: 0x%08lx, not the device's answer to it\n", i + 1,
                   (unsigned long)result);
            return 1;
        }
    }
    printf("%ld installs, %ld lost to a frozen device, the longest %lu ms\n", count, lost, longest);
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 3 || !findDevice(argv[2], &deviceId)) {
        fprintf(stderr, "link_steps: usage as in its source, and a listed device\n");
        return 2;
    }
    if (strcmp(argv[1], "second") == 0) {
        const uint32_t result = nuboDevConnect(&deviceId);
        printf("second connect: 0x%08lx\n", (unsigned long)result);
        return result != NUBO_DEV_ERR_NO_DEVICE;
    }
    if (!linked()) {
        fprintf(stderr, "link_steps: the port does not open\n");
        return 1;
    }
    if (strcmp(argv[1], "kills") == 0 && argc == 4) {
        return kills(strtol(argv[3], NULL, 10));
    }
    if (strcmp(argv[1], "hold") == 0 && argc == 5) {
        return hold(argv[3], argv[4]);
    }
    if (strcmp(argv[1], "installs") == 0 && argc == 5) {
        return installs(argv[3], strtol(argv[4], NULL, 10));
    }
    return 2;
}
