// State behind the fake's package controls, shared by its directory and source-file layers.
#pragma once

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/fake/fake_platform.h"

namespace tarn::fake {

struct PackageFakes {
    std::map<std::string, std::vector<ListedItem>> listings;
    std::map<std::string, platform::FolderIdentity> identities;
    std::set<std::string> unopenable;
    std::map<std::string, std::size_t> failingReads;
    std::map<std::FILE *, std::size_t> readsLeft;
    int deflateInitFailures = 0;
    std::vector<std::string> removed;
};

PackageFakes &packageFakes();

} // namespace tarn::fake
