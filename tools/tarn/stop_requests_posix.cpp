// Ctrl-C and termination requests (signals): recorded, then ended by once cleaned up.
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstdio>

#include "host.h"

namespace tarn::cli {

namespace {

// Lock-free, so the handler may set it; read by the threads that wait for library calls.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void recordStopRequest(int signal) {
    stopSignal = signal;
}

} // namespace

void catchStopRequests() {
    struct sigaction action {};
    action.sa_handler = recordStopRequest;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
    // A closed pipe is then a failed write that tarn reports, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
}

int stopRequestStatus() {
    int signal = stopSignal;
    // A closed terminal (SIGHUP) is a termination request like SIGTERM.
    return signal == 0 ? 0 : signal == SIGINT ? 128 + SIGINT : 128 + SIGTERM;
}

void endByStopSignal() {
    int signal = stopSignal;
    if (signal == 0) {
        return;
    }
    std::fflush(nullptr);
    std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
}

void stopWhenInputCloses() {
    // The rack's signal reaches a worker here.
}

} // namespace tarn::cli
