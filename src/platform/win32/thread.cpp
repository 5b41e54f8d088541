#include "platform/thread.h"

#include <process.h>
#include <windows.h>

#include <cstdint>

namespace tarn::platform {

namespace {
struct Start {
    ThreadEntry entry;
    void *argument;
};

unsigned __stdcall trampoline(void *raw) {
    const Start start = *static_cast<Start *>(raw);
    delete static_cast<Start *>(raw);
    start.entry(start.argument);
    return 0;
}
} // namespace

struct JoinableThread {
    HANDLE handle;
};

void startThread(ThreadEntry entry, void *argument) {
    // cdecl entry, default stack size; the returned value is not examined.
    (void)_beginthread(entry, 0, argument);
}

JoinableThread *startJoinableThread(ThreadEntry entry, void *argument) {
    auto *start = new Start{entry, argument};
    // _beginthreadex, unlike _beginthread, leaves the handle open for the join.
    const std::uintptr_t handle = _beginthreadex(nullptr, 0, &trampoline, start, 0, nullptr);
    if (handle == 0) {
        delete start;
        return nullptr;
    }
    return new JoinableThread{reinterpret_cast<HANDLE>(handle)};
}

void joinThread(JoinableThread *thread) {
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
    delete thread;
}

unsigned processorCount() {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1u;
}

} // namespace tarn::platform
