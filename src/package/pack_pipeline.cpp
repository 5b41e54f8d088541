#include "package/pack_pipeline.h"

#include <cstdlib>

#include "package/entry_writer.h"

namespace tarn {

namespace {

constexpr unsigned MAX_WORKERS = 256;
// Entries that may wait per worker, and the compressed bytes all waiting entries but the first
// may hold: enough to keep every worker busy behind a large file, and a bound on memory.
constexpr std::size_t WAITING_PER_WORKER = 32;
constexpr std::size_t HELD_TOTAL_LIMIT = std::size_t{64} << 20;

// The calling thread's compressor output: held until it would pass the limit, then written as
// it comes.
class InlineSink final : public EntrySink {
public:
    InlineSink(PackageOutput &out, PackEntry &entry) : out_(out), entry_(entry) {}
    SinkAnswer take(const std::uint8_t *bytes, std::size_t size,
                    std::uint64_t sourceRead) override {
        entry_.sourceRead = sourceRead;
        if (!entry_.streaming && entry_.held.size() + size <= HELD_ENTRY_LIMIT) {
            entry_.held.insert(entry_.held.end(), bytes, bytes + size);
            return SinkAnswer::Taken;
        }
        if (!entry_.streaming) {
            entry_.streaming = true;
            startStreamedFileEntry(out_, entry_);
            writeEntryData(out_, entry_.held.data(), entry_.held.size());
            entry_.held.clear();
        }
        if (!writeEntryData(out_, bytes, size)) {
            return SinkAnswer::WriteFailed;
        }
        // A stop asked for through the observer ends the compressor quietly.
        return reportSourceBytes(out_, entry_, sourceRead) ? SinkAnswer::Taken
                                                           : SinkAnswer::Abandoned;
    }

private:
    PackageOutput &out_;
    PackEntry &entry_;
};

} // namespace

// A worker's compressor output: held in the entry for the writer, waiting while the entries
// behind the first hold their budget.
class WorkerSink final : public EntrySink {
public:
    WorkerSink(PackPipeline &pipeline, PackEntry &entry) : pipeline_(pipeline), entry_(entry) {}
    SinkAnswer take(const std::uint8_t *bytes, std::size_t size,
                    std::uint64_t sourceRead) override {
        std::unique_lock<std::mutex> guard(pipeline_.lock_);
        for (;;) {
            if (pipeline_.abandoned_) {
                return SinkAnswer::Abandoned;
            }
            if (entry_.writeFailed) {
                return SinkAnswer::WriteFailed;
            }
            // Whether an entry streams depends on its own size alone, so the package's bytes
            // do not depend on the number of workers.
            if (!entry_.streaming && entry_.held.size() + size > HELD_ENTRY_LIMIT) {
                entry_.streaming = true;
                pipeline_.entryReady_.notify_all();
            }
            // Entries behind the first go on compressing while the waiting entries' bytes fit
            // the budget; the first never waits for it, as the writer waits for the first.
            if (pipeline_.heldBytes_ + size <= HELD_TOTAL_LIMIT ||
                pipeline_.waiting_.front().get() == &entry_) {
                break;
            }
            pipeline_.roomReady_.wait(guard);
        }
        entry_.held.insert(entry_.held.end(), bytes, bytes + size);
        entry_.sourceRead = sourceRead;
        pipeline_.heldBytes_ += size;
        if (entry_.streaming) {
            pipeline_.entryReady_.notify_all();
        }
        return SinkAnswer::Taken;
    }

private:
    PackPipeline &pipeline_;
    PackEntry &entry_;
};

unsigned packWorkers() {
    // The one setting of the library: how many threads a pack may use.
    if (const char *text = std::getenv("TARN_PACK_THREADS")) {
        char *end = nullptr;
        const unsigned long count = std::strtoul(text, &end, 10);
        if (end != text && *end == '\0' && count >= 1 && count <= MAX_WORKERS) {
            return static_cast<unsigned>(count);
        }
    }
    return platform::processorCount();
}

PackPipeline::PackPipeline(PackageOutput &out, unsigned workers)
    : out_(out), waitingLimit_(WAITING_PER_WORKER * workers) {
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
    {
        const std::lock_guard<std::mutex> guard(lock_);
        abandoned_ = true;
    }
    stopWorkers();
}

void PackPipeline::workerEntry(void *self) {
    static_cast<PackPipeline *>(self)->work();
}

void PackPipeline::work() {
    Compressor compressor;
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        workReady_.wait(guard, [this] { return abandoned_ || stopping_ || !toCompress_.empty(); });
        if (abandoned_ || toCompress_.empty()) {
            return;
        }
        PackEntry &entry = *toCompress_.front();
        toCompress_.pop_front();
        guard.unlock();
        WorkerSink sink(*this, entry);
        compressor.compressFile(entry, out_.passOver, sink);
        guard.lock();
        entry.compressed = true;
        entryReady_.notify_all();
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

void PackPipeline::packInline(PackEntry &entry) {
    if (entry.kind != EntryKind::File) {
        writeEntryWithoutData(out_, entry);
        return;
    }
    InlineSink sink(out_, entry);
    inlineCompressor_->compressFile(entry, out_.passOver, sink);
    if (entry.streaming) {
        finishStreamedFileEntry(out_, entry);
    } else {
        writeHeldFileEntry(out_, entry);
    }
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
    // a full queue waits for its first entry.
    while (!waiting_.empty() && !out_.failed &&
           (waiting_.size() >= waitingLimit_ || firstIsReady())) {
        writeFirst();
    }
    const std::lock_guard<std::mutex> guard(lock_);
    PackEntry *added = entry.get();
    // Waiting before it can be compressed: an entry a worker may take is always owned.
    waiting_.push_back(std::move(entry));
    if (added->kind == EntryKind::File) {
        toCompress_.push_back(added);
        workReady_.notify_one();
    }
}

bool PackPipeline::firstIsReady() {
    const std::lock_guard<std::mutex> guard(lock_);
    const PackEntry &first = *waiting_.front();
    return first.kind != EntryKind::File || first.compressed;
}

void PackPipeline::writeFirst() {
    PackEntry &entry = *waiting_.front();
    if (entry.kind == EntryKind::File) {
        std::unique_lock<std::mutex> guard(lock_);
        entryReady_.wait(guard, [&entry] { return entry.compressed || entry.streaming; });
        if (entry.streaming) {
            writeStreamed(entry, guard);
        } else {
            guard.unlock();
            writeHeldFileEntry(out_, entry);
        }
    } else {
        writeEntryWithoutData(out_, entry);
    }
    if (out_.failed) {
        // Every worker stops at its next block; nothing after this entry is written.
        const std::lock_guard<std::mutex> guard(lock_);
        abandoned_ = true;
        roomReady_.notify_all();
        workReady_.notify_all();
        return;
    }
    const std::lock_guard<std::mutex> guard(lock_);
    heldBytes_ -= entry.held.size();
    waiting_.pop_front();
    roomReady_.notify_all();
}

// Writes the entry's data as the worker delivers it; returns once the worker is done with it.
void PackPipeline::writeStreamed(PackEntry &entry, std::unique_lock<std::mutex> &guard) {
    guard.unlock();
    startStreamedFileEntry(out_, entry);
    guard.lock();
    std::vector<std::uint8_t> piece;
    for (;;) {
        entryReady_.wait(guard, [&entry] { return entry.compressed || !entry.held.empty(); });
        if (entry.held.empty()) {
            break;
        }
        piece.swap(entry.held);
        entry.held.clear();
        heldBytes_ -= piece.size();
        const std::uint64_t sourceRead = entry.sourceRead;
        roomReady_.notify_all();
        guard.unlock();
        const bool written = writeEntryData(out_, piece.data(), piece.size());
        // A stop asked for through the observer ends every worker quietly.
        const bool stopped = written && !reportSourceBytes(out_, entry, sourceRead);
        guard.lock();
        if (!written || stopped) {
            entry.writeFailed = !written;
            abandoned_ = abandoned_ || stopped;
            roomReady_.notify_all();
            entryReady_.wait(guard, [&entry] { return entry.compressed; });
            return;
        }
    }
    guard.unlock();
    finishStreamedFileEntry(out_, entry);
}

void PackPipeline::finish() {
    if (!inlineCompressor_) {
        while (!waiting_.empty() && !out_.failed) {
            writeFirst();
        }
    }
    if (out_.failed) {
        const std::lock_guard<std::mutex> guard(lock_);
        abandoned_ = true;
    }
    stopWorkers();
}

} // namespace tarn
