// The entries of one package between the walk and the file. With one worker the calling thread
// compresses each file as the walk reaches it. With more, worker threads compress files, and the
// pieces of large files, side by side while the calling thread writes the entries in walk order.
// What the waiting entries hold (their bookkeeping, compressed data and pieces read ahead) is
// bounded in bytes, whatever the number of entries, so memory stays bounded whatever the tree;
// the first entry alone may pass the bound, as the writer waits for it. Workers are started by
// the constructor and joined by finish() or the destructor, so none outlives the call that packs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "package/compressor.h"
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
    void packPiecesInline(PackEntry &entry, platform::SourceFile *source);

    // Worker side.
    void compressEntry(PackEntry &entry, Compressor &compressor);
    void readPieces(PackEntry &entry, platform::SourceFile *source, Compressor &compressor);
    void compressPiece(Piece &piece, Compressor &compressor);
    bool compressOwnPiece(PackEntry &entry, Compressor &compressor);
    // Charges `bytes` to the budget, waiting for room unless the entry is the first; false when
    // the package was given up meanwhile.
    bool hold(const PackEntry &entry, std::size_t bytes);
    bool tryHold(std::size_t bytes);
    bool holdPieceInput(PackEntry &entry, std::size_t bytes, Compressor &compressor);
    std::size_t piecesAhead(PackEntry &entry);
    void waitForRoom(const PackEntry &entry, std::size_t bytes,
                     std::unique_lock<std::mutex> &guard);
    // Gives bytes back to the budget; each 16 KiB wakes at most one waiter.
    void release(std::size_t bytes);
    // Tells the writer, if it waits for this entry; under the lock.
    void entryMoved(const PackEntry &entry);

    // Writer side.
    bool firstIsReady();
    // Under the lock.
    bool nextPieceReady(const PackEntry &entry) const;
    // Writes the first waiting entry, waiting for its compression if need be; a pieced one only
    // as far as its pieces are ready unless `wait`.
    void writeFirst(bool wait);
    bool writePieces(PackEntry &entry, bool wait);
    void abandon();
    void stopWorkers();

    PackageOutput &out_;
    std::unique_ptr<Compressor> inlineCompressor_;
    std::size_t workers_ = 0;
    std::mutex lock_;
    std::condition_variable workReady_;
    std::condition_variable entryReady_;
    std::condition_variable roomReady_;
    std::deque<std::unique_ptr<PackEntry>> waiting_; // in walk order; the writer's alone
    std::deque<PackEntry *> toCompress_;
    // Pieces read and not yet taken, the earliest entry's first.
    std::map<std::pair<std::size_t, std::size_t>, Piece *> pieceJobs_;
    std::size_t nextSequence_ = 0;
    std::atomic<std::size_t> frontSequence_{0}; // the first waiting entry's
    std::atomic<std::size_t> heldBytes_{0};
    std::atomic<std::size_t> roomWaiters_{0};
    std::multiset<std::size_t> roomWaiterSequences_;
    std::atomic<const PackEntry *> writerWaitsFor_{nullptr};
    std::size_t idleWorkers_ = 0;
    bool stopping_ = false;
    std::atomic<bool> abandoned_{false};
    std::vector<platform::JoinableThread *> threads_;
};

// The worker count that TARN_PACK_THREADS asks for (`text`): a decimal number from 1 to 256 in
// plain digits; 0 for anything else.
unsigned parsePackWorkers(const char *text);

// The number of workers: TARN_PACK_THREADS when parsePackWorkers takes it, at most the
// processors this process may use, and those processors otherwise. A value set but not taken is
// reported to the progress observer.
unsigned packWorkers();

} // namespace tarn
