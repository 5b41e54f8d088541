// The receiver thread: reads the link for the rest of the process.
#pragma once

namespace tarn {

// Entry of the receiver thread; `bridge` is the DeviceBridge it serves. Never returns.
void receiverThread(void *bridge);

} // namespace tarn
