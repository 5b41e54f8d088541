#include <atomic>
#include <mutex>
#include <thread>

#include "platform/fake/fake_platform.h"
#include "platform/thread.h"

namespace tarn {

namespace {
std::mutex startLock;
int starts = 0;
fake::ThreadStart last{nullptr, nullptr};
std::atomic<bool> runThreads{false};
} // namespace

int fake::threadStarts() {
    const std::lock_guard<std::mutex> guard(startLock);
    return starts;
}

fake::ThreadStart fake::lastThreadStart() {
    const std::lock_guard<std::mutex> guard(startLock);
    return last;
}

void fake::setRunThreads(bool run) {
    runThreads = run;
}

bool platform::startThread(ThreadEntry entry, void *argument) {
    {
        const std::lock_guard<std::mutex> guard(startLock);
        ++starts;
        last = {entry, argument};
    }
    if (runThreads) {
        std::thread(entry, argument).detach();
    }
    return true;
}

} // namespace tarn
