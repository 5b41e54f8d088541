#include "platform/thread.h"

#include <windows.h>

#include <process.h>

namespace tarn::platform {

namespace {
// Lives on the starting thread's stack until the new thread has signalled `running`.
struct Start {
    ThreadEntry entry;
    void *argument;
    HANDLE running;
};

void __cdecl trampoline(void *raw) {
    const Start start = *static_cast<Start *>(raw);
    SetEvent(start.running);
    start.entry(start.argument);
}
} // namespace

bool startThread(ThreadEntry entry, void *argument) {
    Start start{entry, argument, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    if (start.running == nullptr) {
        // Without an event to wait on, the thread is started all the same.
        return _beginthread(entry, 0, argument) != static_cast<uintptr_t>(-1);
    }
    // cdecl entry, default stack size.
    const bool started = _beginthread(&trampoline, 0, &start) != static_cast<uintptr_t>(-1);
    if (started) {
        WaitForSingleObject(start.running, INFINITE);
    }
    CloseHandle(start.running);
    return started;
}

} // namespace tarn::platform
