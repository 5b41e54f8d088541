// One worker: the calling thread compresses and writes each entry as the walk reaches it, with
// the same streams, so the package is the one any number of workers writes.
#pragma once

#include <memory>

#include "package/compressor.h"
#include "package/entry_packer.h"
#include "package/package_output.h"

namespace tarn {

class InlinePacker final : public EntryPacker {
public:
    explicit InlinePacker(PackageOutput &out);
    ~InlinePacker() = default;
    InlinePacker(const InlinePacker &) = delete;
    InlinePacker &operator=(const InlinePacker &) = delete;

    // Every entry is written as it comes.
    void finish() override {}

private:
    void add(std::unique_ptr<PackEntry> entry) override;
    void packPieces(PackEntry &entry);

    PackageOutput &out_;
    // On the heap: its blocks are large for a host thread's stack.
    std::unique_ptr<Compressor> compressor_;
};

} // namespace tarn
