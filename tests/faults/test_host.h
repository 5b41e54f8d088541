/* What the C test hosts share: a clock and a pause, on Windows and elsewhere, and finding the
 * listed device of a serial number. */
#ifndef TARN_TESTS_TEST_HOST_H
#define TARN_TESTS_TEST_HOST_H

#include <string.h>

#include "tarn_device.h"

#ifdef _WIN32
#include <windows.h>
static inline unsigned long milliseconds(void) {
    return (unsigned long)GetTickCount();
}
static inline void pauseMs(unsigned ms) {
    Sleep(ms);
}
#else
#include <time.h>
#include <unistd.h>
static inline void pauseMs(unsigned ms) {
    usleep(ms * 1000u);
}
static inline unsigned long milliseconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (unsigned long)now.tv_sec * 1000ul + (unsigned long)(now.tv_nsec / 1000000);
}
#endif

/* Lists the devices; 1, with its id in `id`, when the one named `serial` is among them. */
static inline int findDevice(const char *serial, DeviceId *id) {
    DeviceInfo devices[NUBO_DEV_MAX_DEVICES];
    const int32_t count = nuboDevListDevices(devices);
    int32_t i;
    for (i = 0; i < count; ++i) {
        if (strcmp(devices[i].name, serial) == 0) {
            *id = devices[i].deviceId;
            return 1;
        }
    }
    return 0;
}

#endif
