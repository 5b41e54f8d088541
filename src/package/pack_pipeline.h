// The entries of one package between the walk and the file, with more than one worker: worker
// threads compress files, and the pieces of large files, side by side while the calling thread
// writes the entries in walk order. What the waiting entries hold is bounded by a HeldBudget,
// whatever the number of entries; the first entry alone may pass it, as the writer waits for it.
// A worker takes only work it can finish without waiting for room: a piece's output room is had
// before the piece is taken, and a large file whose next piece finds no room is put aside until
// there is. Workers are started by the constructor and joined by finish() or the destructor, so
// none outlives the call that packs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "package/compressor.h"
#include "package/entry_packer.h"
#include "package/held_budget.h"
#include "package/package_output.h"
#include "platform/thread.h"

namespace tarn {

class PackPipeline final : public EntryPacker {
public:
    // `heldLimit`: what the waiting entries may hold together.
    PackPipeline(PackageOutput &out, unsigned workers, std::size_t heldLimit = HeldBudget::LIMIT);
    ~PackPipeline();
    PackPipeline(const PackPipeline &) = delete;
    PackPipeline &operator=(const PackPipeline &) = delete;

    // Writes every entry still waiting, then stops the workers.
    void finish() override;

private:
    // What a worker does next, its room already held.
    struct Job {
        enum class Kind { None, File, ReadPiece, CompressPiece } kind = Kind::None;
        PackEntry *entry = nullptr;
        Piece *piece = nullptr;
        std::size_t room = 0;
    };

    void add(std::unique_ptr<PackEntry> entry) override;
    static void workerEntry(void *self);
    void work();

    // Worker side; under the lock.
    Job takeJob(std::size_t &roomShort);
    Job takeFrontRead();
    Job takePiece(std::size_t &roomShort);
    Job takeLaterRead(std::size_t &roomShort);
    bool holdOrWatch(std::size_t room, std::size_t &roomShort);
    void runJob(const Job &job, Compressor &compressor);
    // Without the lock.
    void compressEntry(PackEntry &entry, Compressor &compressor);
    void readPiece(PackEntry &entry, std::size_t room);
    void compressPiece(Piece &piece, std::size_t room, Compressor &compressor);
    // Gives bytes back to the budget and wakes the workers that found no room.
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
    std::size_t workers_ = 0;
    HeldBudget budget_;
    std::mutex lock_;
    std::condition_variable workReady_;
    std::condition_variable entryReady_;
    std::deque<std::unique_ptr<PackEntry>> waiting_; // in walk order; the writer's alone
    std::deque<PackEntry *> toCompress_;
    // Pieces read and not yet taken, the earliest entry's first.
    std::map<std::pair<std::size_t, std::size_t>, Piece *> pieceJobs_;
    // Pieced entries whose next piece is to be read and that no worker reads now, by sequence.
    std::map<std::size_t, PackEntry *> readers_;
    std::size_t nextSequence_ = 0;
    std::atomic<const PackEntry *> writerWaitsFor_{nullptr};
    // Workers looking for work or asleep having found some that waits for room: a release wakes
    // them.
    std::atomic<std::size_t> roomWatchers_{0};
    std::size_t idleWorkers_ = 0;
    bool stopping_ = false;
    std::atomic<bool> abandoned_{false};
    std::vector<platform::JoinableThread *> threads_;
};

} // namespace tarn
