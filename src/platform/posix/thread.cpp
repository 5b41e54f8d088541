#include "platform/thread.h"

#include <pthread.h>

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
} // namespace

void startThread(ThreadEntry entry, void *argument) {
    auto *start = new Start{entry, argument};
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, &trampoline, start) != 0) {
        delete start;
        return;
    }
    pthread_detach(thread);
}

} // namespace tarn::platform
