/*
 * Reads the multimedia timer's millisecond tick, which wraps after about 49.7 days, and blocks in
 * Sleep.
 */
#include "platform/clock.h"

#include <windows.h>

#include <mmsystem.h> // needs windows.h first

namespace tarn::platform {

std::uint32_t tickCount() {
    return timeGetTime();
}

void sleepMs(std::uint32_t milliseconds) {
    Sleep(milliseconds);
}

} // namespace tarn::platform
