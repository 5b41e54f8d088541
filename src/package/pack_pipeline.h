// The entries of one package between the walk and the file. With one worker the calling thread
// compresses each file as the walk reaches it. With more, worker threads compress files side by
// side while the calling thread writes the entries in walk order. The entries waiting to be
// written are bounded in number and in the compressed bytes they hold together, and the first
// one's bytes are written as they come, so memory stays bounded whatever the tree. Workers are
// started by the constructor and joined by finish() or the destructor, so none outlives the call
// that packs.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "package/pack_entry.h"
#include "package/package_output.h"
#include "platform/thread.h"

namespace tarn {

class PackPipeline {
public:
    PackPipeline(PackageOutput &out, unsigned workers);
    ~PackPipeline();
    PackPipeline(const PackPipeline &) = delete;
    PackPipeline &operator=(const PackPipeline &) = delete;

    void addFolder(const char *entryName);
    void addFile(const char *diskPath, const char *entryName);
    void addUnlistableFolder(const char *diskPath);
    // Where the walk stopped; the package fails once the entries before it are written.
    void addStop(PackStop why, const std::string &path);
    // Writes every entry still waiting, then stops the workers.
    void finish();

private:
    friend class WorkerSink;
    static void workerEntry(void *self);
    void work();
    void add(std::unique_ptr<PackEntry> entry);
    void packInline(PackEntry &entry);
    // Whether the first waiting entry can be written without waiting.
    bool firstIsReady();
    // Writes the first waiting entry, waiting for its compression if need be.
    void writeFirst();
    void writeStreamed(PackEntry &entry, std::unique_lock<std::mutex> &guard);
    void stopWorkers();

    PackageOutput &out_;
    std::unique_ptr<Compressor> inlineCompressor_;
    std::mutex lock_;
    std::condition_variable workReady_;
    std::condition_variable entryReady_;
    std::condition_variable roomReady_;
    std::deque<std::unique_ptr<PackEntry>> waiting_; // in walk order, not yet written
    std::deque<PackEntry *> toCompress_;
    std::size_t waitingLimit_;
    std::size_t heldBytes_ = 0; // compressed bytes the waiting entries hold
    bool stopping_ = false;
    bool abandoned_ = false;
    std::vector<platform::JoinableThread *> threads_;
};

// The number of workers: TARN_PACK_THREADS when it holds a number from 1 to 256, otherwise the
// processors of the machine.
unsigned packWorkers();

} // namespace tarn
