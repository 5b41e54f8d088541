// The identity of an opened file or folder, shared by the Windows files that compare them.
#pragma once

#include <windows.h>

#include <cstdint>

#include "platform/file_identity.h"

namespace tarn::platform {

// The volume serial number and the file index of an open handle; false when Windows cannot say.
inline bool handleIdentity(HANDLE handle, FileIdentity &identity) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(handle, &information) == FALSE) {
        return false;
    }
    identity = {information.dwVolumeSerialNumber,
                (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) |
                    information.nFileIndexLow};
    return true;
}

} // namespace tarn::platform
