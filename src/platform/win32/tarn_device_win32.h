// What tools linked with the library's code use of the win32 layer alone, beside
// bridge/tarn_device_ext.h: who holds the link to a COM port. Only a Windows tool includes it;
// builds for other systems neither declare nor define it.
#pragma once

#include <cstdint>
#include <string>

namespace tarn::ext {

// Whether a host of this library holds the link to the port of `path` in this session (the
// claim the library takes beside share mode 0, which Wine does not enforce), and the holder's
// process id in `holder` (0 when not known).
bool portClaimed(const std::string &path, std::uint32_t &holder);

} // namespace tarn::ext
