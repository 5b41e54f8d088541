#include "package/entry_packer.h"

namespace tarn {

void EntryPacker::addFolder(const char *entryName) {
    auto entry = std::make_unique<PackEntry>();
    entry->kind = EntryKind::Folder;
    entry->entryName = entryName;
    add(std::move(entry));
}

void EntryPacker::addFile(const char *diskPath, const char *entryName) {
    auto entry = std::make_unique<PackEntry>();
    entry->kind = EntryKind::File;
    entry->entryName = entryName;
    entry->diskPath = diskPath;
    add(std::move(entry));
}

void EntryPacker::addUnlistableFolder(const char *diskPath) {
    auto entry = std::make_unique<PackEntry>();
    entry->kind = EntryKind::UnlistableFolder;
    entry->diskPath = diskPath;
    add(std::move(entry));
}

void EntryPacker::addStop(PackStop why, const std::string &path) {
    auto entry = std::make_unique<PackEntry>();
    entry->kind = EntryKind::Stop;
    entry->stop = why;
    entry->diskPath = path;
    add(std::move(entry));
}

} // namespace tarn
