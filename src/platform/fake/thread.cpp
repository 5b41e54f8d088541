#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/fake/fake_platform.h"
#include "platform/thread.h"

namespace tarn {

namespace {
std::mutex startLock;
int starts = 0;
fake::ThreadStart last{nullptr, nullptr};
std::function<void()> startHook;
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

void fake::onThreadStart(std::function<void()> hook) {
    const std::lock_guard<std::mutex> guard(startLock);
    startHook = std::move(hook);
}

bool platform::startThread(ThreadEntry entry, void *argument) {
    std::function<void()> hook;
    {
        const std::lock_guard<std::mutex> guard(startLock);
        hook = startHook;
    }
    if (hook) {
        hook();
    }
    {
        const std::lock_guard<std::mutex> guard(startLock);
        ++starts;
        last = {entry, argument};
    }
    if (runThreads) {
        // Returns once the thread runs, as the real layers do.
        std::promise<void> running;
        std::future<void> started = running.get_future();
        std::thread([entry, argument, running = std::move(running)]() mutable {
            running.set_value();
            entry(argument);
        }).detach();
        started.wait();
    }
    return true;
}

} // namespace tarn
