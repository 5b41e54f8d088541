/*
 * Replaces thread starts with ones a test can script and observe. A plain start does not run its
 * entry: it calls the hook, records the entry and argument and reports the scripted outcome. A
 * joinable start runs a real std::thread. Both kinds take their outcomes from one queue, in call
 * order, under startLock.
 */
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fake/fake_platform.h"
#include "platform/thread.h"

namespace tarn {

namespace {
std::mutex startLock;
int starts = 0;
fake::ThreadStart last{nullptr, nullptr};
std::function<void()> startHook;
std::deque<fake::StartOutcome> startScript;
std::atomic<int> joinablesStarted{0};
std::atomic<int> joinablesJoined{0};

// The next scripted outcome, taken; Runs once the script is used up.
fake::StartOutcome nextStartOutcome() {
    const std::lock_guard<std::mutex> guard(startLock);
    if (startScript.empty()) {
        return fake::StartOutcome::Runs;
    }
    const fake::StartOutcome outcome = startScript.front();
    startScript.pop_front();
    return outcome;
}
} // namespace

void fake::scriptThreadStarts(std::vector<StartOutcome> outcomes) {
    const std::lock_guard<std::mutex> guard(startLock);
    // Replaces whatever an earlier script had left.
    startScript.assign(outcomes.begin(), outcomes.end());
}

int fake::joinableThreadsStarted() {
    return joinablesStarted;
}

int fake::joinableThreadsJoined() {
    return joinablesJoined;
}

int fake::threadStarts() {
    const std::lock_guard<std::mutex> guard(startLock);
    return starts;
}

fake::ThreadStart fake::lastThreadStart() {
    const std::lock_guard<std::mutex> guard(startLock);
    return last;
}

void fake::onThreadStart(std::function<void()> hook) {
    const std::lock_guard<std::mutex> guard(startLock);
    startHook = std::move(hook);
}

bool platform::startThread(ThreadEntry entry, void *argument) {
    std::function<void()> hook;
    {
        const std::lock_guard<std::mutex> guard(startLock);
        // Copied under the lock but called outside it: a hook that calls threadStarts or
        // lastThreadStart takes startLock itself, and the mutex is not recursive.
        hook = startHook;
    }
    if (hook) {
        hook();
    }
    {
        const std::lock_guard<std::mutex> guard(startLock);
        // Counted before the outcome is taken, so a start scripted to fail also counts and becomes
        // the last one.
        ++starts;
        last = {entry, argument};
    }
    if (nextStartOutcome() == fake::StartOutcome::Fails) {
        return false;
    }
    return true;
}

// Workers of a call run for real: the builder's fault tests pack with several of them.
struct platform::JoinableThread {
    std::thread thread;
};

platform::JoinableThread *platform::startJoinableThread(ThreadEntry entry, void *argument) {
    if (nextStartOutcome() == fake::StartOutcome::Fails) {
        return nullptr;
    }
    // A scripted failure has returned by now and is not counted.
    ++joinablesStarted;
    return new JoinableThread{std::thread(entry, argument)};
}

void platform::joinThread(JoinableThread *thread) {
    // The join must come before the delete, because destroying a std::thread that is still
    // joinable ends the program.
    thread->thread.join();
    delete thread;
    ++joinablesJoined;
}

unsigned platform::processorCount() {
    return fake::PROCESSORS;
}

} // namespace tarn
