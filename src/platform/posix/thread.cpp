#include "platform/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <future>
#include <new>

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

bool startThread(ThreadEntry entry, void *argument) {
    Start *start = nullptr;
    std::future<void> running;
    try {
        start = new Start{entry, argument, {}};
        running = start->running.get_future();
    } catch (const std::bad_alloc &) {
        delete start;
        return false;
    }
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, &trampoline, start) != 0) {
        delete start;
        return false;
    }
    pthread_detach(thread);
    running.wait();
    return true;
}

struct JoinableThread {
    pthread_t thread;
};

namespace {
// A joinable thread's start, freed by the thread once it has read it.
struct JoinableStart {
    ThreadEntry entry;
    void *argument;
};

void *joinableTrampoline(void *raw) {
    const JoinableStart start = *static_cast<JoinableStart *>(raw);
    delete static_cast<JoinableStart *>(raw);
    start.entry(start.argument);
    return nullptr;
}
} // namespace

JoinableThread *startJoinableThread(ThreadEntry entry, void *argument) {
    auto *joinable = new (std::nothrow) JoinableThread{};
    auto *start = new (std::nothrow) JoinableStart{entry, argument};
    if (joinable == nullptr || start == nullptr ||
        pthread_create(&joinable->thread, nullptr, &joinableTrampoline, start) != 0) {
        delete start;
        delete joinable;
        return nullptr;
    }
    return joinable;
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
