/* Calls one export as the first call of a fresh process, through the shipped library, and
 * checks its result. Written in plain C99 so the public header is checked from C as well. */
#include <stdio.h>
#include <string.h>

#include "tarn_device.h"

static void TARN_DEVICE_CALLBACK ignoreConsole(const char *text) {
    (void)text;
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
    printf("usage: first_call_probe "
           "disconnect|set-console-write|connect|install|uninstall|launch|kill|list\n");
    return 2;
}
