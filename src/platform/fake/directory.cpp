/*
 * Serves folder listings and identities from maps keyed by the path text exactly as given, so two
 * spellings of one folder are two folders. The searches touch no disk; removePartialPackage does,
 * deleting real files as well as noting the path. All state sits in one function-local static that
 * resetPackageFakes replaces whole.
 */
#include <filesystem>
#include <map>
#include <system_error>

#include "platform/directory.h"
#include "platform/fake/fake_platform.h"
#include "platform/fake/package_fakes.h"

namespace tarn {

struct platform::DirectorySearch {
    // Points into the scripted listing, which must not be replaced or reset while a search is
    // open. Item names point there as well.
    const std::vector<fake::ListedItem> *items;
    std::size_t next;
};

namespace {

constexpr std::size_t PATTERN_SUFFIX_LENGTH = 4; // "/*.*"

bool nextItem(platform::DirectorySearch &search, platform::DirectoryItem &item) {
    if (search.next >= search.items->size()) {
        return false;
    }
    const fake::ListedItem &listed = (*search.items)[search.next++];
    item.name = listed.name.c_str();
    item.isDirectory = listed.isDirectory;
    return true;
}

} // namespace

fake::PackageFakes &fake::packageFakes() {
    static PackageFakes state;
    return state;
}

void fake::setListing(const std::string &folder, std::vector<ListedItem> items) {
    packageFakes().listings[folder] = std::move(items);
}

void fake::setFolderIdentity(const std::string &folder, platform::FolderIdentity identity) {
    packageFakes().identities[folder] = identity;
}

const std::vector<std::string> &fake::removedPackages() {
    return packageFakes().removed;
}

void fake::resetPackageFakes() {
    packageFakes() = PackageFakes{};
}

platform::DirectorySearch *platform::findFirst(const char *pattern, DirectoryItem &item,
                                               bool &noMemory) {
    noMemory = false;
    const std::string text(pattern);
    // Guards the subtraction below, which would wrap for a shorter pattern.
    if (text.size() < PATTERN_SUFFIX_LENGTH) {
        return nullptr;
    }
    const auto found =
        fake::packageFakes().listings.find(text.substr(0, text.size() - PATTERN_SUFFIX_LENGTH));
    if (found == fake::packageFakes().listings.end()) {
        return nullptr;
    }
    auto *search = new DirectorySearch{&found->second, 0};
    // An empty listing gives nullptr just like an unscripted folder, so a folder meant to be
    // listable needs at least one item, such as ".".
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

bool platform::folderIdentity(const char *path, FolderIdentity &identity) {
    auto &identities = fake::packageFakes().identities;
    const auto found = identities.find(path);
    if (found != identities.end()) {
        identity = found->second;
        return true;
    }
    // Unscripted folders are all distinct: number them in the order they are first asked for.
    identity = {0, identities.size() + 1000000};
    // Remembered so that asking again gives the same identity. The map grows with each new folder,
    // so the numbers do not repeat: with two folders known, the next gets 1000002.
    identities.emplace(path, identity);
    return true;
}

void platform::removePartialPackage(const char *path) {
    // Noted even when nothing is deleted below.
    fake::packageFakes().removed.emplace_back(path);
    std::error_code error;
    // symlink_status does not follow links, so a link is left in place along with its target.
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error))) {
        std::filesystem::remove(path, error);
    }
}

} // namespace tarn
