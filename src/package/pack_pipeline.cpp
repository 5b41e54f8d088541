#include "package/pack_pipeline.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/plain_number.h"
#include "common/progress.h"
#include "package/crc32.h"
#include "package/entry_writer.h"

namespace tarn {

namespace {

constexpr unsigned MAX_WORKERS = 256;
// What all waiting entries may hold together: their bookkeeping, their compressed data and the
// pieces read ahead. Enough to keep every worker busy far ahead of the writer, and a bound on
// memory.
constexpr std::size_t HELD_LIMIT = std::size_t{64} << 20;
// The unit in which freed room wakes waiters: a compressor's output block.
constexpr std::size_t ROOM_UNIT = DEFLATE_CHUNK_SIZE;
// Pieces the first entry may have read ahead per worker, past the budget.
constexpr std::size_t FIRST_PIECES_PER_WORKER = 1;
constexpr std::uint32_t CRC_START = 0xFFFFFFFFu;

std::size_t footprint(const PackEntry &entry) {
    return sizeof(PackEntry) + entry.entryName.capacity() + entry.diskPath.capacity();
}

// The capacity a vector grows to when `more` bytes are appended.
std::size_t grownCapacity(const std::vector<std::uint8_t> &to, std::size_t more) {
    const std::size_t needed = to.size() + more;
    return needed <= to.capacity() ? to.capacity() : std::max(needed, 2 * to.capacity());
}

// Piece `index` of an open file: the dictionary from `tail`, then its data; the tail is then the
// end of this piece. nullptr with `readFailed` when the file delivered less than measured.
std::unique_ptr<Piece> readPiece(PackEntry &entry, platform::SourceFile *source, std::size_t index,
                                 std::vector<std::uint8_t> &tail, bool &readFailed) {
    auto piece = std::make_unique<Piece>();
    piece->entry = &entry;
    piece->index = index;
    piece->sourceEnd = pieceEnd(entry.length, index);
    piece->last = piece->sourceEnd == entry.length;
    const auto size =
        static_cast<std::size_t>(piece->sourceEnd - index * std::uint64_t{PIECE_SIZE});
    piece->dictionarySize = tail.size();
    piece->input.resize(tail.size() + size);
    std::copy(tail.begin(), tail.end(), piece->input.begin());
    const std::size_t count =
        platform::readSourceFile(source, piece->input.data() + tail.size(), size, readFailed);
    if (readFailed || count < size) {
        readFailed = true;
        return nullptr;
    }
    tail.assign(piece->input.end() - static_cast<long>(PIECE_DICTIONARY_SIZE), piece->input.end());
    return piece;
}

std::size_t pieceInputSize(const PackEntry &entry, std::size_t index) {
    const std::uint64_t start = index * std::uint64_t{PIECE_SIZE};
    return (index == 0 ? 0 : PIECE_DICTIONARY_SIZE) +
           static_cast<std::size_t>(pieceEnd(entry.length, index) - start);
}

// Writes one compressed piece and tells the observer of its source bytes; false when the
// package failed.
bool writePiece(PackageOutput &out, PackEntry &entry, const Piece &piece, std::uint32_t &crc) {
    if (!writeEntryData(out, piece.output.data(), piece.output.size())) {
        return false;
    }
    // The input may be gone: the size is the piece's place in the file.
    const auto size =
        static_cast<std::size_t>(piece.sourceEnd - piece.index * std::uint64_t{PIECE_SIZE});
    crc = appendCrc(crc, piece.crc, size);
    entry.sourceRead = piece.sourceEnd;
    return reportSourceBytes(out, entry, piece.sourceEnd);
}

// The calling thread's compressor output, held whole.
class InlineSink final : public EntrySink {
public:
    SinkAnswer take(std::vector<std::uint8_t> &to, const std::uint8_t *bytes,
                    std::size_t size) override {
        to.insert(to.end(), bytes, bytes + size);
        return SinkAnswer::Taken;
    }
};

} // namespace

// A worker's compressor output, held for the writer within the budget.
class WorkerSink final : public EntrySink {
public:
    WorkerSink(PackPipeline &pipeline, PackEntry &entry) : pipeline_(pipeline), entry_(entry) {}
    SinkAnswer take(std::vector<std::uint8_t> &to, const std::uint8_t *bytes,
                    std::size_t size) override {
        const std::size_t capacity = grownCapacity(to, size);
        const std::size_t more = capacity - to.capacity();
        if (more > 0 && !pipeline_.hold(entry_, more)) {
            return SinkAnswer::Abandoned;
        }
        try {
            to.reserve(capacity);
        } catch (...) {
            pipeline_.release(more);
            throw;
        }
        to.insert(to.end(), bytes, bytes + size);
        return SinkAnswer::Taken;
    }

private:
    PackPipeline &pipeline_;
    PackEntry &entry_;
};

unsigned parsePackWorkers(const char *text) {
    return static_cast<unsigned>(plainNumber(text, MAX_WORKERS));
}

unsigned packWorkers() {
    // The one setting of the library: how many threads a pack may use. Set but empty is unset.
    const char *text = std::getenv("TARN_PACK_THREADS");
    const unsigned asked = text != nullptr ? parsePackWorkers(text) : 0;
    if (asked != 0) {
        return asked;
    }
    const unsigned processors = platform::processorCount();
    ProgressObserver *observer = progressObserver();
    if (text != nullptr && *text != '\0' && observer != nullptr) {
        observer->ignoredPackThreads(text, processors);
    }
    return processors;
}

PackPipeline::PackPipeline(PackageOutput &out, unsigned workers) : out_(out), workers_(workers) {
    if (workers <= 1) {
        inlineCompressor_ = std::make_unique<Compressor>();
        return;
    }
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

// Takes pieces before files: every piece belongs to an entry taken before any file still queued,
// so the writer's next entry is always served first.
void PackPipeline::work() {
    Compressor compressor;
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        ++idleWorkers_;
        workReady_.wait(guard, [this] {
            return abandoned_ || stopping_ || !toCompress_.empty() || !pieceJobs_.empty();
        });
        --idleWorkers_;
        if (abandoned_) {
            return;
        }
        if (!pieceJobs_.empty()) {
            Piece &piece = *pieceJobs_.begin()->second;
            pieceJobs_.erase(pieceJobs_.begin());
            guard.unlock();
            compressPiece(piece, compressor);
        } else if (!toCompress_.empty()) {
            PackEntry &entry = *toCompress_.front();
            toCompress_.pop_front();
            guard.unlock();
            compressEntry(entry, compressor);
        } else {
            return;
        }
        guard.lock();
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
        {
            const std::lock_guard<std::mutex> guard(lock_);
            entry.pieced = true;
            entryMoved(entry);
        }
        readPieces(entry, source, compressor);
        return;
    }
    if (source != nullptr) {
        WorkerSink sink(*this, entry);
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

void PackPipeline::readPieces(PackEntry &entry, platform::SourceFile *source,
                              Compressor &compressor) {
    std::vector<std::uint8_t> tail;
    bool readFailed = false;
    bool more = true;
    for (std::size_t index = 0; more && !readFailed; ++index) {
        if (!holdPieceInput(entry, pieceInputSize(entry, index), compressor)) {
            break;
        }
        std::unique_ptr<Piece> piece;
        try {
            piece = readPiece(entry, source, index, tail, readFailed);
        } catch (const std::bad_alloc &) {
            abandon();
        }
        if (!piece) {
            release(pieceInputSize(entry, index));
            break;
        }
        more = !piece->last;
        const std::lock_guard<std::mutex> guard(lock_);
        Piece *published = piece.get();
        entry.pieces.push_back(std::move(piece));
        pieceJobs_.emplace(std::make_pair(entry.sequence, index), published);
        if (idleWorkers_ > 0) {
            workReady_.notify_one();
        }
    }
    readFailed = !closeUnchanged(source, entry.length) || readFailed;
    const std::lock_guard<std::mutex> guard(lock_);
    if (readFailed && entry.outcome == FileOutcome::Packed) {
        entry.outcome = FileOutcome::Unreadable;
    }
    entry.readDone = true;
    entryMoved(entry);
}

// Room for a piece's input. While there is none, the entry's own pieces read before are
// compressed here, so a reader never waits for work it could do itself. The first entry reads
// ahead at most a few pieces per worker, or more while all it read is with workers.
bool PackPipeline::holdPieceInput(PackEntry &entry, std::size_t bytes, Compressor &compressor) {
    for (;;) {
        if (abandoned_) {
            return false;
        }
        const bool first = frontSequence_ == entry.sequence;
        if (first && piecesAhead(entry) < FIRST_PIECES_PER_WORKER * workers_) {
            heldBytes_ += bytes;
            return true;
        }
        if (!first && tryHold(bytes)) {
            return true;
        }
        if (compressOwnPiece(entry, compressor)) {
            continue;
        }
        if (first) {
            heldBytes_ += bytes;
            return true;
        }
        return hold(entry, bytes);
    }
}

std::size_t PackPipeline::piecesAhead(PackEntry &entry) {
    const std::lock_guard<std::mutex> guard(lock_);
    return entry.pieces.size();
}

bool PackPipeline::tryHold(std::size_t bytes) {
    if (heldBytes_.fetch_add(bytes) + bytes <= HELD_LIMIT) {
        return true;
    }
    heldBytes_ -= bytes;
    return false;
}

bool PackPipeline::compressOwnPiece(PackEntry &entry, Compressor &compressor) {
    Piece *own = nullptr;
    {
        const std::lock_guard<std::mutex> guard(lock_);
        const auto found = pieceJobs_.lower_bound({entry.sequence, 0});
        if (found == pieceJobs_.end() || found->first.first != entry.sequence) {
            return false;
        }
        own = found->second;
        pieceJobs_.erase(found);
    }
    compressPiece(*own, compressor);
    return true;
}

void PackPipeline::compressPiece(Piece &piece, Compressor &compressor) {
    WorkerSink sink(*this, *piece.entry);
    bool abandoned = false;
    bool done = false;
    try {
        done = compressor.compressPiece(piece, sink, abandoned);
    } catch (const std::bad_alloc &) {
        abandoned = true;
        abandon();
    }
    // The input is no longer needed once compressed.
    const std::size_t input = piece.input.capacity();
    std::vector<std::uint8_t>().swap(piece.input);
    release(input);
    const std::lock_guard<std::mutex> guard(lock_);
    PackEntry &entry = *piece.entry;
    if (!done && entry.outcome == FileOutcome::Packed) {
        entry.outcome = abandoned ? FileOutcome::Stopped : FileOutcome::CompressorFailed;
    }
    piece.compressed = true;
    entryMoved(entry);
}

bool PackPipeline::hold(const PackEntry &entry, std::size_t bytes) {
    // Without the lock while there is room; waits under it.
    std::unique_lock<std::mutex> guard(lock_, std::defer_lock);
    for (;;) {
        if (abandoned_) {
            return false;
        }
        // The first entry never waits: the writer waits for it.
        if (frontSequence_ == entry.sequence) {
            heldBytes_ += bytes;
            return true;
        }
        if (tryHold(bytes)) {
            return true;
        }
        if (guard.owns_lock()) {
            waitForRoom(entry, bytes, guard);
        } else {
            guard.lock();
        }
    }
}

// Announced before the budget is looked at again, and the releaser looks for waiters after it
// gave the room back, so one of the two sees the other.
void PackPipeline::waitForRoom(const PackEntry &entry, std::size_t bytes,
                               std::unique_lock<std::mutex> &guard) {
    const auto waiter = roomWaiterSequences_.insert(entry.sequence);
    ++roomWaiters_;
    if (heldBytes_ + bytes > HELD_LIMIT && frontSequence_ != entry.sequence && !abandoned_) {
        roomReady_.wait(guard);
    }
    --roomWaiters_;
    roomWaiterSequences_.erase(waiter);
}

void PackPipeline::release(std::size_t bytes) {
    heldBytes_ -= bytes;
    if (roomWaiters_ == 0) {
        return;
    }
    const std::lock_guard<std::mutex> guard(lock_);
    for (std::size_t woken = 0; woken < roomWaiters_ && woken * ROOM_UNIT < bytes; ++woken) {
        roomReady_.notify_one();
    }
}

void PackPipeline::stopWorkers() {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    workReady_.notify_all();
    roomReady_.notify_all();
    for (platform::JoinableThread *thread : threads_) {
        platform::joinThread(thread);
    }
    threads_.clear();
}

void PackPipeline::abandon() {
    const std::lock_guard<std::mutex> guard(lock_);
    abandoned_ = true;
    roomReady_.notify_all();
    workReady_.notify_all();
    entryReady_.notify_all();
}

void PackPipeline::addFolder(const char *entryName) {
    auto entry = std::make_unique<PackEntry>();
    entry->kind = EntryKind::Folder;
    entry->entryName = entryName;
    add(std::move(entry));
}

void PackPipeline::addFile(const char *diskPath, const char *entryName) {
    auto entry = std::make_unique<PackEntry>();
    entry->kind = EntryKind::File;
    entry->entryName = entryName;
    entry->diskPath = diskPath;
    add(std::move(entry));
}

void PackPipeline::addUnlistableFolder(const char *diskPath) {
    auto entry = std::make_unique<PackEntry>();
    entry->kind = EntryKind::UnlistableFolder;
    entry->diskPath = diskPath;
    add(std::move(entry));
}

void PackPipeline::addStop(PackStop why, const std::string &path) {
    auto entry = std::make_unique<PackEntry>();
    entry->kind = EntryKind::Stop;
    entry->stop = why;
    entry->diskPath = path;
    add(std::move(entry));
}

void PackPipeline::packPiecesInline(PackEntry &entry, platform::SourceFile *source) {
    startStreamedFileEntry(out_, entry);
    std::vector<std::uint8_t> tail;
    std::uint32_t crc = CRC_START;
    bool readFailed = false;
    InlineSink sink;
    for (std::size_t index = 0; !out_.failed; ++index) {
        const std::unique_ptr<Piece> piece = readPiece(entry, source, index, tail, readFailed);
        if (!piece) {
            break;
        }
        bool abandoned = false;
        if (!inlineCompressor_->compressPiece(*piece, sink, abandoned)) {
            entry.outcome = FileOutcome::CompressorFailed;
            break;
        }
        if (!writePiece(out_, entry, *piece, crc) || piece->last) {
            break;
        }
    }
    readFailed = !closeUnchanged(source, entry.length) || readFailed;
    if (readFailed && entry.outcome == FileOutcome::Packed) {
        entry.outcome = FileOutcome::Unreadable;
    }
    entry.crc = crc ^ CRC_START;
    finishStreamedFileEntry(out_, entry);
}

void PackPipeline::packInline(PackEntry &entry) {
    if (entry.kind != EntryKind::File) {
        writeEntryWithoutData(out_, entry);
        return;
    }
    platform::SourceFile *source = Compressor::openSource(entry, out_.passOver);
    if (source != nullptr && entry.length >= PIECED_FILE_SIZE) {
        packPiecesInline(entry, source);
        return;
    }
    if (source != nullptr) {
        InlineSink sink;
        inlineCompressor_->compressWhole(entry, source, sink);
    }
    writeHeldFileEntry(out_, entry);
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
    frontSequence_ = next;
    release(freed);
    // A worker waiting for room for the new first entry may go on at once.
    if (roomWaiters_ > 0) {
        const std::lock_guard<std::mutex> guard(lock_);
        if (roomWaiterSequences_.count(next) > 0) {
            roomReady_.notify_all();
        }
    }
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
    if (inlineCompressor_) {
        packInline(*entry);
        return;
    }
    // What is ready goes out at once, which frees its memory and keeps progress reports timely;
    // a full budget waits for the first entry.
    for (;;) {
        const bool full = heldBytes_ >= HELD_LIMIT;
        if (waiting_.empty() || out_.failed || !(full || firstIsReady())) {
            break;
        }
        writeFirst(full);
    }
    if (out_.failed) {
        return;
    }
    entry->sequence = nextSequence_++;
    heldBytes_ += footprint(*entry);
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
    if (!inlineCompressor_) {
        while (!waiting_.empty() && !out_.failed) {
            writeFirst(true);
        }
    }
    if (out_.failed) {
        abandon();
    }
    stopWorkers();
}

} // namespace tarn
