#include "bridge/device_bridge.h"

namespace tarn {

std::int32_t DeviceBridge::listDevices(DeviceInfo * /*devices*/) { return 0; }

} // namespace tarn
