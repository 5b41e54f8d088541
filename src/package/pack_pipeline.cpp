#include "package/pack_pipeline.h"

#include <new>

#include "package/budget_sink.h"
#include "package/crc32.h"
#include "package/entry_writer.h"
#include "package/pieces.h"

namespace tarn {

namespace {

// Pieces the first entry may have read and not yet written, per worker, past the budget: one in
// work and one waiting, so no worker waits for the reading or for a piece before its own.
constexpr std::size_t FRONT_PIECES_PER_WORKER = 2;

std::size_t footprint(const PackEntry &entry) {
    return sizeof(PackEntry) + entry.entryName.capacity() + entry.diskPath.capacity();
}

} // namespace

PackPipeline::PackPipeline(PackageOutput &out, unsigned workers, std::size_t heldLimit)
    : out_(out), workers_(workers), budget_(heldLimit) {
    // Reserved first: once a worker runs, nothing here may throw.
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        if (platform::JoinableThread *thread = platform::startJoinableThread(&workerEntry, this)) {
            threads_.push_back(thread);
        }
    }
    // A worker that cannot be started fails the call, as any resource that cannot be had.
    if (threads_.size() != workers) {
        out_.failed = true;
    }
}

PackPipeline::~PackPipeline() {
    abandon();
    stopWorkers();
}

void PackPipeline::workerEntry(void *self) {
    static_cast<PackPipeline *>(self)->work();
}

void PackPipeline::work() {
    Compressor compressor;
    std::unique_lock<std::mutex> guard(lock_);
    while (!abandoned_) {
        std::size_t roomShort = 0;
        const Job job = takeJob(roomShort);
        if (job.kind != Job::Kind::None) {
            roomWatchers_ -= roomShort;
            guard.unlock();
            runJob(job, compressor);
            guard.lock();
            continue;
        }
        if (stopping_) {
            roomWatchers_ -= roomShort;
            return;
        }
        ++idleWorkers_;
        workReady_.wait(guard);
        --idleWorkers_;
        roomWatchers_ -= roomShort;
    }
}

// In the writer's order, the first entry's first: its reading while it has fewer pieces read
// and not written than two per worker, then pieces, then the reading of later files, then new
// files. Work that needs room it cannot have stays queued and counts in `roomShort`.
PackPipeline::Job PackPipeline::takeJob(std::size_t &roomShort) {
    Job job = takeFrontRead();
    if (job.kind == Job::Kind::None) {
        job = takePiece(roomShort);
    }
    if (job.kind == Job::Kind::None) {
        job = takeLaterRead(roomShort);
    }
    if (job.kind == Job::Kind::None && !toCompress_.empty()) {
        job = Job{Job::Kind::File, toCompress_.front(), nullptr, 0};
        toCompress_.pop_front();
    }
    return job;
}

PackPipeline::Job PackPipeline::takeFrontRead() {
    const auto found = readers_.find(budget_.front());
    if (found == readers_.end() ||
        found->second->pieces.size() >= FRONT_PIECES_PER_WORKER * workers_) {
        return {};
    }
    PackEntry &entry = *found->second;
    readers_.erase(found);
    const std::size_t room = pieceInputSize(entry, entry.reader.next);
    budget_.holdAnyway(room);
    return Job{Job::Kind::ReadPiece, &entry, nullptr, room};
}

// The room is had before the piece is taken, so no worker stops inside a piece for want of it.
PackPipeline::Job PackPipeline::takePiece(std::size_t &roomShort) {
    if (pieceJobs_.empty()) {
        return {};
    }
    const auto first = pieceJobs_.begin();
    Piece &piece = *first->second;
    PackEntry &entry = *piece.entry;
    const std::size_t room = pieceOutputRoom(entry, piece.index);
    if (entry.sequence == budget_.front()) {
        budget_.holdAnyway(room);
    } else if (!holdOrWatch(room, roomShort)) {
        return {};
    }
    pieceJobs_.erase(first);
    return Job{Job::Kind::CompressPiece, &entry, &piece, room};
}

PackPipeline::Job PackPipeline::takeLaterRead(std::size_t &roomShort) {
    auto later = readers_.begin();
    if (later != readers_.end() && later->first == budget_.front()) {
        ++later;
    }
    if (later == readers_.end()) {
        return {};
    }
    PackEntry &entry = *later->second;
    const std::size_t room = pieceInputSize(entry, entry.reader.next);
    if (!holdOrWatch(room, roomShort)) {
        return {};
    }
    readers_.erase(later);
    return Job{Job::Kind::ReadPiece, &entry, nullptr, room};
}

// Announced before the budget is looked at, and a releaser looks for watchers after it gave room
// back, so one of the two sees the other.
bool PackPipeline::holdOrWatch(std::size_t room, std::size_t &roomShort) {
    ++roomWatchers_;
    if (budget_.tryHold(room)) {
        --roomWatchers_;
        return true;
    }
    ++roomShort;
    return false;
}

void PackPipeline::runJob(const Job &job, Compressor &compressor) {
    switch (job.kind) {
    case Job::Kind::File:
        compressEntry(*job.entry, compressor);
        break;
    case Job::Kind::ReadPiece:
        readPiece(*job.entry, job.room);
        break;
    case Job::Kind::CompressPiece:
        compressPiece(*job.piece, job.room, compressor);
        break;
    case Job::Kind::None:
        break;
    }
}

void PackPipeline::entryMoved(const PackEntry &entry) {
    if (writerWaitsFor_ == &entry) {
        entryReady_.notify_one();
    }
}

void PackPipeline::compressEntry(PackEntry &entry, Compressor &compressor) {
    platform::SourceFile *source = Compressor::openSource(entry, out_.passOver);
    if (source != nullptr && entry.length >= PIECED_FILE_SIZE) {
        const std::lock_guard<std::mutex> guard(lock_);
        entry.reader.source = source;
        entry.pieced = true;
        readers_.emplace(entry.sequence, &entry);
        entryMoved(entry);
        return;
    }
    if (source != nullptr) {
        BudgetSink sink(budget_, entry.sequence);
        compressor.compressWhole(entry, source, sink);
    }
    // Published without the lock: the writer looks first, and waits under the lock only when the
    // entry is not done; this store comes before the look at whom it waits for.
    entry.compressed = true;
    if (writerWaitsFor_ == &entry) {
        const std::lock_guard<std::mutex> guard(lock_);
        entryReady_.notify_one();
    }
}

// Reads the entry's next piece into the room held for it and queues it; the entry goes back
// among the readers while pieces are left.
void PackPipeline::readPiece(PackEntry &entry, std::size_t room) {
    std::unique_ptr<Piece> piece;
    try {
        piece = readNextPiece(entry);
    } catch (const std::bad_alloc &) {
        abandon();
    }
    if (!piece) {
        release(room);
    }
    const bool more = piece && !piece->last && !abandoned_;
    if (!more) {
        endPieceReading(entry);
    }
    const std::lock_guard<std::mutex> guard(lock_);
    if (piece) {
        Piece *published = piece.get();
        entry.pieces.push_back(std::move(piece));
        pieceJobs_.emplace(std::make_pair(entry.sequence, published->index), published);
        if (idleWorkers_ > 0) {
            workReady_.notify_one();
        }
    }
    if (more) {
        readers_.emplace(entry.sequence, &entry);
        return;
    }
    noteReadFailure(entry);
    entry.readDone = true;
    entryMoved(entry);
}

void PackPipeline::compressPiece(Piece &piece, std::size_t room, Compressor &compressor) {
    BudgetSink sink(budget_, piece.entry->sequence);
    bool abandoned = false;
    bool done = false;
    std::size_t charged = room;
    try {
        piece.output.reserve(room);
        const std::size_t reserved = piece.output.capacity();
        done = compressor.compressPiece(piece, sink, abandoned);
        // Growth past the room, had the bound fallen short, was charged by the sink.
        charged += piece.output.capacity() - reserved;
        piece.output.shrink_to_fit();
    } catch (const std::bad_alloc &) {
        abandoned = true;
        abandon();
    }
    // The input and the output's unused room are no longer needed once compressed.
    const std::size_t input = piece.input.capacity();
    std::vector<std::uint8_t>().swap(piece.input);
    release(input + charged - piece.output.capacity());
    const std::lock_guard<std::mutex> guard(lock_);
    PackEntry &entry = *piece.entry;
    if (!done && entry.outcome == FileOutcome::Packed) {
        entry.outcome = abandoned ? FileOutcome::Stopped : FileOutcome::CompressorFailed;
    }
    piece.compressed = true;
    entryMoved(entry);
}

void PackPipeline::release(std::size_t bytes) {
    budget_.release(bytes);
    if (roomWatchers_ > 0) {
        const std::lock_guard<std::mutex> guard(lock_);
        workReady_.notify_all();
    }
}

void PackPipeline::stopWorkers() {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    workReady_.notify_all();
    for (platform::JoinableThread *thread : threads_) {
        platform::joinThread(thread);
    }
    threads_.clear();
    // Files set aside when the package was given up.
    for (const auto &reader : readers_) {
        endPieceReading(*reader.second);
    }
    readers_.clear();
}

void PackPipeline::abandon() {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        abandoned_ = true;
        workReady_.notify_all();
        entryReady_.notify_all();
    }
    budget_.abandon();
}

bool PackPipeline::firstIsReady() {
    const PackEntry &first = *waiting_.front();
    if (first.kind != EntryKind::File || first.compressed) {
        return true;
    }
    if (!first.pieced) {
        return false;
    }
    const std::lock_guard<std::mutex> guard(lock_);
    return nextPieceReady(first);
}

bool PackPipeline::nextPieceReady(const PackEntry &entry) const {
    return abandoned_ || (entry.pieces.empty() ? entry.readDone : entry.pieces.front()->compressed);
}

void PackPipeline::writeFirst(bool wait) {
    PackEntry &entry = *waiting_.front();
    if (entry.kind == EntryKind::File && !entry.compressed && !entry.pieced) {
        std::unique_lock<std::mutex> guard(lock_);
        writerWaitsFor_ = &entry;
        entryReady_.wait(guard,
                         [this, &entry] { return entry.compressed || entry.pieced || abandoned_; });
        writerWaitsFor_ = nullptr;
    }
    bool whole = true;
    if (abandoned_) {
        // Given up elsewhere (memory ran short on a worker).
        out_.failed = true;
    } else if (entry.kind != EntryKind::File) {
        writeEntryWithoutData(out_, entry);
    } else if (entry.pieced) {
        whole = writePieces(entry, wait);
    } else {
        writeHeldFileEntry(out_, entry);
    }
    if (out_.failed) {
        // Every worker stops at its next block; nothing after this entry is written, and the
        // entries stay until the workers are joined.
        abandon();
        return;
    }
    if (!whole) {
        return;
    }
    const std::size_t freed = footprint(entry) + entry.held.capacity();
    const std::size_t next = entry.sequence + 1;
    waiting_.pop_front();
    // The new first entry's work no longer waits for room: the release wakes who looks for it.
    budget_.advanceFront(next);
    release(freed);
}

// Writes the entry's pieces that are compressed, in order, or with `wait` all of them as they
// come. True once the entry is whole; the workers are then done with it.
bool PackPipeline::writePieces(PackEntry &entry, bool wait) {
    if (!entry.writing) {
        entry.writing = true;
        entry.crc = CRC_START;
        startStreamedFileEntry(out_, entry);
    }
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        if (!nextPieceReady(entry)) {
            if (!wait) {
                return false;
            }
            writerWaitsFor_ = &entry;
            entryReady_.wait(guard, [this, &entry] { return nextPieceReady(entry); });
            writerWaitsFor_ = nullptr;
        }
        if (abandoned_) {
            out_.failed = true;
            return false;
        }
        if (entry.pieces.empty()) {
            break;
        }
        const std::unique_ptr<Piece> piece = std::move(entry.pieces.front());
        entry.pieces.pop_front();
        // Room for one more piece read ahead.
        if (idleWorkers_ > 0 && readers_.count(entry.sequence) > 0) {
            workReady_.notify_one();
        }
        guard.unlock();
        const bool written = writePiece(out_, entry, *piece, entry.crc);
        release(piece->output.capacity());
        if (!written) {
            return false;
        }
        guard.lock();
    }
    guard.unlock();
    entry.crc ^= CRC_START;
    finishStreamedFileEntry(out_, entry);
    return true;
}

void PackPipeline::add(std::unique_ptr<PackEntry> entry) {
    if (out_.failed) {
        return;
    }
    // What is ready goes out at once, which frees its memory and keeps progress reports timely;
    // a full budget waits for the first entry.
    for (;;) {
        const bool full = budget_.full();
        if (waiting_.empty() || out_.failed || !(full || firstIsReady())) {
            break;
        }
        writeFirst(full);
    }
    if (out_.failed) {
        return;
    }
    entry->sequence = nextSequence_++;
    budget_.holdAnyway(footprint(*entry));
    PackEntry *added = entry.get();
    // Waiting before it can be compressed: an entry a worker may take is always owned.
    waiting_.push_back(std::move(entry));
    if (added->kind == EntryKind::File) {
        const std::lock_guard<std::mutex> guard(lock_);
        toCompress_.push_back(added);
        if (idleWorkers_ > 0) {
            workReady_.notify_one();
        }
    }
}

void PackPipeline::finish() {
    while (!waiting_.empty() && !out_.failed) {
        writeFirst(true);
    }
    if (out_.failed) {
        abandon();
    }
    stopWorkers();
}

} // namespace tarn
