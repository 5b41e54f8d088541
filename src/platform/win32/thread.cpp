#include "platform/thread.h"

#include <process.h>

namespace tarn::platform {

void startThread(ThreadEntry entry, void *argument) {
    // cdecl entry, default stack size; the returned value is not examined.
    (void)_beginthread(entry, 0, argument);
}

} // namespace tarn::platform
