// State behind the fake's package controls, shared by its directory and source-file layers.
// Tests set it before a pack; during one, workers only read it (deflateInitFailures excepted).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/fake/fake_platform.h"

namespace tarn::fake {

struct Resize {
    std::size_t afterBytes;
    std::uint64_t newLength;
};

struct PackageFakes {
    std::map<std::string, std::vector<ListedItem>> listings;
    std::map<std::string, platform::FileIdentity> identities;
    std::map<std::string, bool> realFolders; // listed from disk; true: descending
    std::set<std::string> unopenable;
    std::map<std::string, std::size_t> failingReads;
    std::map<std::string, Resize> resizes;
    std::atomic<int> deflateInitFailures{0};
};

PackageFakes &packageFakes();

} // namespace tarn::fake
