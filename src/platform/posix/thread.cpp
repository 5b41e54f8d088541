#include "platform/thread.h"

#include <pthread.h>
#include <unistd.h>

namespace tarn::platform {

namespace {
struct Start {
    ThreadEntry entry;
    void *argument;
};

void *trampoline(void *raw) {
    const Start start = *static_cast<Start *>(raw);
    delete static_cast<Start *>(raw);
    start.entry(start.argument);
    return nullptr;
}

// The started pthread, or false when none could be started.
bool startPthread(ThreadEntry entry, void *argument, pthread_t &thread) {
    auto *start = new Start{entry, argument};
    if (pthread_create(&thread, nullptr, &trampoline, start) != 0) {
        delete start;
        return false;
    }
    return true;
}
} // namespace

struct JoinableThread {
    pthread_t thread;
};

void startThread(ThreadEntry entry, void *argument) {
    pthread_t thread{};
    if (startPthread(entry, argument, thread)) {
        pthread_detach(thread);
    }
}

JoinableThread *startJoinableThread(ThreadEntry entry, void *argument) {
    pthread_t thread{};
    if (!startPthread(entry, argument, thread)) {
        return nullptr;
    }
    return new JoinableThread{thread};
}

void joinThread(JoinableThread *thread) {
    pthread_join(thread->thread, nullptr);
    delete thread;
}

unsigned processorCount() {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<unsigned>(count) : 1u;
}

} // namespace tarn::platform
