// Reads an installed package: a ZIP archive whose entries all lie under "Application/". A minimal
// central-directory reader; file data is inflated with zlib and checked against its CRC-32.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarn::devsim {

struct PackageEntry {
    std::string name;
    std::string data; // inflated contents; empty for folders
};

// The package's entries in central-directory order, or nothing when the bytes are not such a
// package: no end record, records out of bounds, an entry outside "Application/" or with a ".."
// step, encryption, a method other than stored or deflate, data that does not inflate to its
// recorded size and CRC, or no entry at all.
std::optional<std::vector<PackageEntry>> readPackage(const std::vector<std::uint8_t> &bytes);

} // namespace tarn::devsim
