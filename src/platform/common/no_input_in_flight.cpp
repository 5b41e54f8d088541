// The posix and fake layers' pauses take no byte and leave no read in flight, so there is none
// to look at, end or drop.
#include "platform/serial.h"

namespace tarn::platform {

InputRead inputRead(const Wakeup * /*wakeup*/) {
    return InputRead::None;
}

std::uint32_t endInput(PortHandle /*port*/, Wakeup * /*wakeup*/, std::uint32_t /*milliseconds*/,
                       std::uint8_t & /*byte*/) {
    return 0;
}

void dropInput(Wakeup * /*wakeup*/) {}

} // namespace tarn::platform
