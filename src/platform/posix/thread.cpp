#include "platform/thread.h"

#include <pthread.h>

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

} // namespace tarn::platform
