// Thread start for the receiver.
#pragma once

namespace tarn::platform {

using ThreadEntry = void (*)(void *argument);

// Starts a detached thread that runs entry(argument) for the rest of the process. Windows:
// _beginthread with the runtime's default stack; posix: a detached pthread. false when no thread
// could be started. Called on the host's thread.
bool startThread(ThreadEntry entry, void *argument);

} // namespace tarn::platform
