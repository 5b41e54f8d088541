#include "platform/thread.h"

#include <pthread.h>

#include <new>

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

bool startThread(ThreadEntry entry, void *argument) {
    auto *start = new (std::nothrow) Start{entry, argument};
    pthread_t thread{};
    if (start == nullptr || pthread_create(&thread, nullptr, &trampoline, start) != 0) {
        delete start;
        return false;
    }
    pthread_detach(thread);
    return true;
}

} // namespace tarn::platform
