// The platform's handle of an open serial port, pointer-sized; INVALID_PORT means no link.
#pragma once

#include <cstdint>

namespace tarn::platform {

using PortHandle = std::intptr_t;
inline constexpr PortHandle INVALID_PORT = -1;

} // namespace tarn::platform
