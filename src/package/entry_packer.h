// Where the walk hands the package's entries, in walk order: packed on the calling thread alone
// (InlinePacker) or by workers (PackPipeline).
#pragma once

#include <memory>
#include <string>

#include "package/pack_entry.h"

namespace tarn {

class EntryPacker {
public:
    void addFolder(const char *entryName);
    void addFile(const char *diskPath, const char *entryName);
    void addUnlistableFolder(const char *diskPath);
    // Where the walk stopped; the package fails once the entries before it are written.
    void addStop(PackStop why, const std::string &path);
    // Writes every entry still waiting.
    virtual void finish() = 0;

protected:
    EntryPacker() = default;
    ~EntryPacker() = default;
    EntryPacker(const EntryPacker &) = delete;
    EntryPacker &operator=(const EntryPacker &) = delete;

private:
    virtual void add(std::unique_ptr<PackEntry> entry) = 0;
};

} // namespace tarn
