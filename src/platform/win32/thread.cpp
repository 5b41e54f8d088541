#include "platform/thread.h"

#include <process.h>

#include <cstdint>

namespace tarn::platform {

bool startThread(ThreadEntry entry, void *argument) {
    // cdecl entry, default stack size; -1 when no thread was started.
    return _beginthread(entry, 0, argument) != static_cast<std::uintptr_t>(-1);
}

} // namespace tarn::platform
