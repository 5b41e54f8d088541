/* list-devices: prints the devices that nuboDevListDevices finds, one line each. */
#include <stdio.h>

#include "tarn_device.h"

static const char *kindName(int32_t kind) {
    switch (kind) {
    case DEVICE_KIND_VELTO:
        return "Dorvik(R)Velto";
    case DEVICE_KIND_USB_DEBUG:
        return "Qivra USB Debug";
    default:
        return "?";
    }
}

int main(void) {
    DeviceInfo devices[NUBO_DEV_MAX_DEVICES];
    /* A count of 0 or less prints just the summary line, and the exit status is still 0. */
    const int32_t count = nuboDevListDevices(devices);
    int32_t i;
    /* Pointer size in bits: 8 bytes print as 64. */
    printf("%ld device(s) listed (%d-bit library)\n", (long)count, (int)(sizeof(void *) * 8));
    if (count > 0) {
        printf("  #  id[15]  kind             name\n");
    }
    for (i = 0; i < count; ++i) {
        /* Rows are numbered from 1, and the casts make the arguments match their formats whatever
           type int32_t is. */
        printf("  %ld  %6u  %-15s  %s\n", (long)i + 1, (unsigned)devices[i].deviceId.bytes[15],
               kindName(devices[i].kind), devices[i].name);
    }
    return 0;
}
