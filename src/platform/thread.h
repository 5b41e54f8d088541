// Thread start for the receiver, and the workers that a call starts and joins before it returns.
#pragma once

namespace tarn::platform {

using ThreadEntry = void (*)(void *argument);

// Starts a detached thread that runs entry(argument) for the rest of the process, and returns
// only once that thread has begun running: a 32-bit process under Wine that exits while a thread
// it just started is still in its start-up crashes. false, at once, when no thread can be
// started. Windows: _beginthread with the runtime's default stack; posix: a detached pthread.
// The library's code stays loaded for as long as the thread: Windows pins the module that holds
// this code first (GetModuleHandleExW with GET_MODULE_HANDLE_EX_FLAG_PIN), so a host's FreeLibrary
// leaves it mapped; the .so is linked with -z nodelete, which does the same for dlclose.
// Called on the host's thread.
bool startThread(ThreadEntry entry, void *argument);

// A thread that its starter must join. Windows: _beginthreadex; posix: a joinable pthread.
struct JoinableThread;
// Starts entry(argument) on a new thread; nullptr when no thread could be started.
JoinableThread *startJoinableThread(ThreadEntry entry, void *argument);
// Waits until the thread's entry has returned, then frees it. Only its starter calls this.
void joinThread(JoinableThread *thread);

// The processors this process may run on (at least 1), never more: on Windows those of the
// process affinity mask (GetProcessAffinityMask); on posix those of the affinity mask
// (sched_getaffinity), fewer when a cgroup CPU quota allows fewer (std::bad_alloc when no memory
// is left to read it). Any thread.
unsigned processorCount();

} // namespace tarn::platform
