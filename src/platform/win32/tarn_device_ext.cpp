// The win32 layer's part of bridge/tarn_device_ext.h: the port claims, which only this layer has.
#include "bridge/tarn_device_ext.h"
#include "platform/win32/port_claim.h"

namespace tarn::ext {

bool portClaimed(const std::string &path, std::uint32_t &holder) {
    return platform::win32::portClaimed(path.c_str(), holder);
}

} // namespace tarn::ext
