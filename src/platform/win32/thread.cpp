#include "platform/thread.h"

#include <windows.h>

#include <process.h>

#include <cstdint>
#include <new>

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
// A joinable thread's start, freed by the thread once it has read it.
struct JoinableStart {
    ThreadEntry entry;
    void *argument;
};

unsigned __stdcall joinableTrampoline(void *raw) {
    const JoinableStart start = *static_cast<JoinableStart *>(raw);
    delete static_cast<JoinableStart *>(raw);
    start.entry(start.argument);
    return 0;
}

// Any address inside this module names it to GetModuleHandleExW.
const char moduleMark = 0;

// A thread that runs for the rest of the process runs this module's code as long, so a host's
// FreeLibrary must not unmap it: a pinned module stays loaded until the process ends, and
// FreeLibrary only lowers its count. A pin that fails leaves the module as loaded as before.
void pinThisModule() {
    HMODULE module = nullptr;
    (void)GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                             reinterpret_cast<LPCWSTR>(&moduleMark), &module);
}
} // namespace

bool startThread(ThreadEntry entry, void *argument) {
    pinThisModule();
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

struct JoinableThread {
    HANDLE handle;
};

JoinableThread *startJoinableThread(ThreadEntry entry, void *argument) {
    auto *joinable = new (std::nothrow) JoinableThread{};
    auto *start = new (std::nothrow) JoinableStart{entry, argument};
    // _beginthreadex, unlike _beginthread, leaves the handle open for the join.
    const std::uintptr_t handle =
        joinable != nullptr && start != nullptr
            ? _beginthreadex(nullptr, 0, &joinableTrampoline, start, 0, nullptr)
            : 0;
    if (handle == 0) {
        delete start;
        delete joinable;
        return nullptr;
    }
    joinable->handle = reinterpret_cast<HANDLE>(handle);
    return joinable;
}

void joinThread(JoinableThread *thread) {
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
    delete thread;
}

unsigned processorCount() {
    // The processors of the process's affinity mask: a process started on fewer gets fewer.
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    unsigned count = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != FALSE) {
        for (; process != 0; process &= process - 1) {
            ++count;
        }
    }
    if (count == 0) {
        SYSTEM_INFO info{};
        GetSystemInfo(&info);
        count = info.dwNumberOfProcessors;
    }
    return count > 0 ? count : 1u;
}

} // namespace tarn::platform
