#include "platform/thread.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <new>

namespace tarn::platform {

namespace {
// A detached thread's start, on its starter's stack: the starter waits until the thread has taken
// what it needs from it, and only then lets it go.
struct Start {
    ThreadEntry entry;
    void *argument;
    std::mutex lock{};
    std::condition_variable changed{};
    bool running = false;
};

void *trampoline(void *raw) {
    Start &start = *static_cast<Start *>(raw);
    const ThreadEntry entry = start.entry;
    void *const argument = start.argument;
    {
        const std::lock_guard<std::mutex> guard(start.lock);
        start.running = true;
        // Under the lock, so the starter cannot see `running` and free the record before this
        // call is done with it.
        start.changed.notify_one();
    }
    entry(argument);
    return nullptr;
}
} // namespace

bool startThread(ThreadEntry entry, void *argument) {
    Start start{entry, argument};
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, &trampoline, &start) != 0) {
        return false;
    }
    pthread_detach(thread);
    std::unique_lock<std::mutex> guard(start.lock);
    start.changed.wait(guard, [&start] { return start.running; });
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

} // namespace tarn::platform
