// One link per COM port among the hosts of this library in a session. Share mode 0 makes an open
// exclusive on Windows, but Wine does not enforce it: a second host in the same prefix (or a
// second open in the same process) would open the port and take bytes of the first link. So the
// port is claimed first, by a named object for the port in the session's namespace
// (Local\tarn_device-COM7) that holds the claimant's process id, and the claim is held for the
// life of the link. The system drops it when the last handle closes, however the holder ends.
#pragma once

#include <windows.h>

#include <cstdint>

namespace tarn::platform::win32 {

// The claim's name for a device path such as \\.\COM7: the port name after the last backslash,
// upper case (port names are not case-sensitive, object names are). False when it does not fit.
bool claimName(const char *path, char (&name)[64]);

// Claims the port of `path` for this process: the claim's handle, or nullptr when another claim
// holds it (or none could be made). `holder` gets the holder's process id, 0 when not known.
HANDLE claimPort(const char *path, std::uint32_t &holder);

// The process id of the claim held on the port of `path`: 0 when none is held, or its holder
// has not yet written its id.
bool portClaimed(const char *path, std::uint32_t &holder);

} // namespace tarn::platform::win32
