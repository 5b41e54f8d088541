/*
 * Answers folder searches and folder identity queries from tables that the control functions fill
 * beforehand. A search copies the folder's items when it starts, either from a scripted listing or
 * from the real disk, and then hands them out one by one, so later changes to the tables or the
 * disk do not alter it. The controls and the searches meet in one shared PackageFakes object.
 */
#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "platform/directory.h"
#include "platform/fake/fake_platform.h"
#include "platform/fake/package_fakes.h"

namespace tarn {

struct platform::DirectorySearch {
    std::vector<fake::ListedItem> items;
    std::size_t next;
};

namespace {

constexpr std::size_t PATTERN_SUFFIX_LENGTH = 4; // "/*.*"

// The name handed out points into the search's own items, which stay unchanged once the search has
// started.
bool nextItem(platform::DirectorySearch &search, platform::DirectoryItem &item) {
    if (search.next >= search.items.size()) {
        return false;
    }
    const fake::ListedItem &listed = search.items[search.next++];
    item.name = listed.name.c_str();
    item.isDirectory = listed.isDirectory;
    item.outsideCodePage = false;
    return true;
}

std::vector<fake::ListedItem> realListing(const std::string &folder, bool descending) {
    std::vector<fake::ListedItem> items;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
        // is_directory follows links, so a link to a folder counts as a folder, as on posix.
        items.push_back({entry.path().filename().string(), entry.is_directory(error)});
    }
    std::sort(items.begin(), items.end(), [descending](const auto &a, const auto &b) {
        return descending ? a.name > b.name : a.name < b.name;
    });
    // Inserted after the sort so that both stay in front in either order.
    items.insert(items.begin(), {{".", true}, {"..", true}});
    return items;
}

} // namespace

fake::PackageFakes &fake::packageFakes() {
    static PackageFakes state;
    return state;
}

void fake::setListing(const std::string &folder, std::vector<ListedItem> items) {
    packageFakes().listings[folder] = std::move(items);
}

void fake::setFolderIdentity(const std::string &folder, platform::FileIdentity identity) {
    packageFakes().identities[folder] = identity;
}

void fake::listRealFolder(const std::string &folder, bool descending) {
    packageFakes().realFolders[folder] = descending;
}

// Clears member by member because the atomic counter makes the struct unassignable; a new member
// needs its own line here.
void fake::resetPackageFakes() {
    PackageFakes &state = packageFakes();
    state.listings.clear();
    state.realFolders.clear();
    state.identities.clear();
    state.unopenable.clear();
    state.failingReads.clear();
    state.resizes.clear();
    state.deflateInitFailures = 0;
}

platform::DirectorySearch *platform::findFirst(const char *pattern, DirectoryItem &item,
                                               bool &noMemory) {
    noMemory = false;
    const std::string text(pattern);
    if (text.size() < PATTERN_SUFFIX_LENGTH) {
        return nullptr;
    }
    const std::string folder = text.substr(0, text.size() - PATTERN_SUFFIX_LENGTH);
    const fake::PackageFakes &state = fake::packageFakes();
    auto *search = new DirectorySearch{{}, 0};
    if (const auto real = state.realFolders.find(folder); real != state.realFolders.end()) {
        search->items = realListing(folder, real->second);
    } else if (const auto found = state.listings.find(folder); found != state.listings.end()) {
        search->items = found->second;
    }
    // A folder in neither table leaves the items empty and fails here, and so does one scripted
    // with an empty list.
    if (!nextItem(*search, item)) {
        delete search;
        return nullptr;
    }
    return search;
}

bool platform::findNext(DirectorySearch *search, DirectoryItem &item) {
    return nextItem(*search, item);
}

void platform::findClose(DirectorySearch *search) {
    delete search;
}

bool platform::folderIdentity(const char *path, FileIdentity &identity) {
    auto &identities = fake::packageFakes().identities;
    const auto found = identities.find(path);
    if (found != identities.end()) {
        identity = found->second;
        return true;
    }
    // Unscripted folders are all distinct: number them in the order they are first asked for.
    identity = {0, identities.size() + 1000000};
    // Storing the number gives the path the same identity next time and moves the count on: from
    // an empty table, the first two folders get 1000000 and 1000001.
    identities.emplace(path, identity);
    return true;
}

} // namespace tarn
