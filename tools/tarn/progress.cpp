#include "progress.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "format.h"
#include "session.h"

namespace tarn::cli {

TreeSize measureTree(const std::filesystem::path &dir) {
    namespace fs = std::filesystem;
    TreeSize size;
    std::error_code error;
    fs::recursive_directory_iterator it(dir, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code ignored;
        if (!it->is_directory(ignored)) {
            ++size.files;
            std::uintmax_t bytes = it->file_size(ignored);
            size.bytes += ignored ? 0 : bytes;
        }
    }
    return size;
}

namespace {
// Redraws at most this often; a plain line at every tenth of the way.
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);
// The spinner starts once nothing has moved for this long.
constexpr auto SPINNER_DELAY = std::chrono::milliseconds(300);
constexpr int PLAIN_STEPS = 10;
} // namespace

ProgressReporter::ProgressReporter(std::FILE *out, ProgressStyle style, std::string request,
                                   TreeSize expected)
    : out_(out), style_(style), request_(std::move(request)), expected_(expected) {
    setProgressObserver(this);
}

ProgressReporter::~ProgressReporter() {
    setProgressObserver(nullptr);
}

void ProgressReporter::draw(const std::string &line, bool force) {
    lastLine_ = line;
    auto now = Clock::now();
    if (style_.quiet || !style_.terminal ||
        (!force && drawing_ && now - lastDraw_ < REDRAW_INTERVAL)) {
        return;
    }
    lastDraw_ = now;
    drawing_ = true;
    // Pad over a longer previous line instead of relying on terminal escape codes.
    std::string padded = line;
    if (padded.size() < drawnWidth_) {
        padded.append(drawnWidth_ - padded.size(), ' ');
    }
    drawnWidth_ = line.size();
    std::fprintf(out_, "\r%s", padded.c_str());
    std::fflush(out_);
}

void ProgressReporter::plainStep(const char *what, int percentDone, const std::string &line) {
    int step = percentDone / PLAIN_STEPS;
    if (style_.quiet || style_.terminal || step == lastPlainStep_) {
        return;
    }
    lastPlainStep_ = step;
    std::fprintf(out_, "%s %s\n", what, line.c_str());
    std::fflush(out_);
}

std::string ProgressReporter::packLine() const {
    // The tree may have grown since it was measured.
    TreeSize total{std::max(expected_.files, packed_.files),
                   std::max(expected_.bytes, packed_.bytes + reading_)};
    return packProgressLine(packed_.files, total.files, packed_.bytes + reading_, total.bytes,
                            style_.columns);
}

void ProgressReporter::packedFile(const char *entryName, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    lastProgress_ = Clock::now();
    ++packed_.files;
    packed_.bytes += bytes;
    reading_ = 0;
    if (style_.verbose && !style_.terminal && !style_.quiet) {
        std::fprintf(out_, "packed %s (%s)\n", printable(entryName).c_str(),
                     formatBytes(bytes).c_str());
        std::fflush(out_);
    }
    std::string line = packLine();
    draw(line, false);
    plainStep("packed", percent(packed_.bytes, std::max(expected_.bytes, packed_.bytes)), line);
}

bool ProgressReporter::readSourceBytes(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    lastProgress_ = Clock::now();
    reading_ += bytes;
    std::string line = packLine();
    draw(line, false);
    return stopStatus() == 0;
}

bool ProgressReporter::keepSending() {
    return stopStatus() == 0;
}

void ProgressReporter::sentBytes(std::uint64_t sent, std::uint64_t total) {
    std::lock_guard lock(mutex_);
    lastProgress_ = Clock::now();
    sent_ = sent;
    total_ = total;
    double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    std::string line = installProgressLine(sent, total, seconds, style_.columns);
    draw(line, false);
    plainStep("sent", percent(sent, total), installProgressLine(sent, total, seconds));
}

void ProgressReporter::tick() {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    // A package still going out keeps its bar: the wait for the answer starts after it.
    bool sending = total_ > 0 && sent_ < total_;
    if (request_.empty() || !style_.terminal || style_.quiet || sending ||
        now - lastProgress_ < SPINNER_DELAY) {
        return;
    }
    double seconds = std::chrono::duration<double>(now - lastProgress_).count();
    std::string line = lastLine_.empty() || lastLine_.starts_with("waiting")
                           ? waitingLine(request_, seconds, frame_++, style_.columns)
                           : lastLine_;
    if (line == lastLine_) {
        // The bar stays; the spinner takes the next line.
        draw(line, true);
        std::fputc('\n', out_);
        lastLine_.clear();
        drawnWidth_ = 0;
        return;
    }
    draw(line, false);
}

std::uint64_t ProgressReporter::sent() {
    std::lock_guard lock(mutex_);
    return sent_;
}

void ProgressReporter::unreadableFile(const char *diskPath) {
    std::lock_guard lock(mutex_);
    unreadable_ = diskPath;
}

std::string ProgressReporter::unreadableFile() {
    std::lock_guard lock(mutex_);
    return unreadable_;
}

void ProgressReporter::unlistableFolder(const char *diskPath) {
    // A warning, so shown also with --quiet: the package lacks what the folder holds.
    warn("tarn: warning: cannot list " + std::string(diskPath) +
         "; the package holds it as an empty folder");
}

void ProgressReporter::ignoredPackThreads(const char *value, unsigned workers) {
    warn("tarn: warning: TARN_PACK_THREADS=\"" + printable(value) + "\"" +
         " is no whole number from 1 to 256; packing with " + std::to_string(workers) +
         (workers == 1 ? " worker" : " workers"));
}

// A line of its own below the bar, which is drawn anew after it.
void ProgressReporter::warn(const std::string &line) {
    std::lock_guard lock(mutex_);
    if (drawing_) {
        std::fputc('\n', out_);
        drawing_ = false;
        lastLine_.clear();
        drawnWidth_ = 0;
    }
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
}

void ProgressReporter::finish() {
    std::lock_guard lock(mutex_);
    if (drawing_) {
        draw(lastLine_, true);
        std::fputc('\n', out_);
        std::fflush(out_);
        drawing_ = false;
    }
}

} // namespace tarn::cli
