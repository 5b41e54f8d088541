#include "platform/thread.h"

#include <pthread.h>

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

} // namespace tarn::platform
