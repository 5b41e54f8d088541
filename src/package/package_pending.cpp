// Until the package builder lands, no package can be created.
#include "bridge/device_bridge.h"

namespace tarn {

std::uint32_t DeviceBridge::createPackage(const char * /*packagePath*/, const char * /*sourceDir*/) {
    return NUBO_DEV_ERR_CREATE_PACKAGE;
}

} // namespace tarn
