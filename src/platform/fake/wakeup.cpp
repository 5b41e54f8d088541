#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <utility>

#include "platform/clock.h"
#include "platform/fake/fake_platform.h"
#include "platform/serial.h"

namespace tarn {

// The fake's wakeup: a raise runs the test's hook on the raising thread, then stays until a
// pause takes it. A pause with a time limit passes that time on the fake clock; one without a
// limit waits for a raise in real time.
struct platform::Wakeup {
    std::mutex lock;
    std::condition_variable raisedChanged;
    bool raised = false;
};

namespace {
std::mutex wakeupHookLock;
std::function<void()> wakeupHook;
} // namespace

platform::Wakeup *platform::createWakeup() {
    return new (std::nothrow) Wakeup{};
}

void platform::destroyWakeup(Wakeup *wakeup) {
    delete wakeup;
}

void platform::raiseWakeup(Wakeup *wakeup) {
    std::function<void()> hook;
    {
        const std::lock_guard<std::mutex> guard(wakeupHookLock);
        hook = wakeupHook;
    }
    if (hook) {
        hook();
    }
    if (wakeup != nullptr) {
        {
            const std::lock_guard<std::mutex> guard(wakeup->lock);
            wakeup->raised = true;
        }
        wakeup->raisedChanged.notify_all();
    }
}

void platform::awaitWakeup(Wakeup *wakeup, std::uint32_t milliseconds) {
    if (wakeup == nullptr) {
        sleepMs(milliseconds);
        return;
    }
    std::unique_lock<std::mutex> guard(wakeup->lock);
    if (milliseconds == WAIT_FOREVER) {
        wakeup->raisedChanged.wait(guard, [wakeup] { return wakeup->raised; });
    } else if (!wakeup->raised) {
        guard.unlock();
        sleepMs(milliseconds);
        guard.lock();
    }
    wakeup->raised = false;
}

void fake::onWakeup(std::function<void()> hook) {
    const std::lock_guard<std::mutex> guard(wakeupHookLock);
    wakeupHook = std::move(hook);
}

} // namespace tarn
