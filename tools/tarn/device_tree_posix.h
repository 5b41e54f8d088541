// What the Linux host files share of the device tree: its root, which transport_posix.cpp reads.
#pragma once

#include <string>

namespace tarn::cli {

// The root of the device tree --root or TARN_DEVICE_ROOT names; "" for the system's own.
const std::string &deviceTreeRoot();

} // namespace tarn::cli
