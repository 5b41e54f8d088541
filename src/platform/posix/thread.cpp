#include "platform/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <future>

namespace tarn::platform {

namespace {
struct Start {
    ThreadEntry entry;
    void *argument;
    std::promise<void> running;
};

void *trampoline(void *raw) {
    auto *start = static_cast<Start *>(raw);
    const ThreadEntry entry = start->entry;
    void *const argument = start->argument;
    start->running.set_value();
    delete start;
    entry(argument);
    return nullptr;
}
} // namespace

void startThread(ThreadEntry entry, void *argument) {
    auto *start = new Start{entry, argument, {}};
    std::future<void> running = start->running.get_future();
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, &trampoline, start) != 0) {
        delete start;
        return;
    }
    pthread_detach(thread);
    running.wait();
}

struct JoinableThread {
    pthread_t thread;
};

JoinableThread *startJoinableThread(ThreadEntry entry, void *argument) {
    auto *start = new Start{entry, argument, {}};
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, &trampoline, start) != 0) {
        delete start;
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
