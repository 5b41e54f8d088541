/* The clock and pause of the C test hosts, on Windows and elsewhere. */
#ifndef TARN_TESTS_HOST_CLOCK_H
#define TARN_TESTS_HOST_CLOCK_H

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

#endif
