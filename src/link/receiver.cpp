#include "link/receiver.h"

#include "bridge/device_bridge.h"
#include "platform/clock.h"

namespace tarn {

void receiverThread(void * /*bridge*/) {
    for (;;) {
        platform::sleepMs(10);
    }
}

} // namespace tarn
