// Thread start for the receiver.
#pragma once

namespace tarn::platform {

using ThreadEntry = void (*)(void *argument);

// Starts a detached thread that runs entry(argument) for the rest of the process, and returns
// only once that thread has begun running: a 32-bit process under Wine that exits while a thread
// it just started is still in its start-up crashes. false, at once, when no thread can be
// started. Windows: _beginthread with the runtime's default stack; posix: a detached pthread.
// Called on the host's thread.
bool startThread(ThreadEntry entry, void *argument);

} // namespace tarn::platform
