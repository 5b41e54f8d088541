#include "platform/win32/tarn_device_win32.h"

#include "platform/win32/port_claim.h"

namespace tarn::ext {

bool portClaimed(const std::string &path, std::uint32_t &holder) {
    return platform::win32::portClaimed(path.c_str(), holder);
}

} // namespace tarn::ext
