// What makes a file or folder the same one whatever path reaches it.
#pragma once

#include <cstdint>

namespace tarn::platform {

// posix: the (st_dev, st_ino) pair; Windows: the volume serial number and the file index of
// GetFileInformationByHandle.
struct FileIdentity {
    std::uint64_t volume;
    std::uint64_t file;
    bool operator==(const FileIdentity &) const = default;
};

} // namespace tarn::platform
