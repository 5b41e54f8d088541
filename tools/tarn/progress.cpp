#include "progress.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "format.h"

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
constexpr int PLAIN_STEPS = 10;
} // namespace

ProgressReporter::ProgressReporter(std::FILE *out, bool terminal, TreeSize expected)
    : out_(out), terminal_(terminal), expected_(expected) {
    setProgressObserver(this);
}

ProgressReporter::~ProgressReporter() {
    setProgressObserver(nullptr);
}

void ProgressReporter::draw(const std::string &line, bool force) {
    lastLine_ = line;
    auto now = Clock::now();
    if (!force && drawing_ && now - lastDraw_ < REDRAW_INTERVAL) {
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

void ProgressReporter::packedFile(const char *entryName, std::uint64_t bytes) {
    ++packed_.files;
    packed_.bytes += bytes;
    // The tree may have grown since it was measured.
    TreeSize total{std::max(expected_.files, packed_.files),
                   std::max(expected_.bytes, packed_.bytes)};
    if (terminal_) {
        draw(packProgressLine(packed_.files, total.files, packed_.bytes, total.bytes), false);
    } else {
        std::fprintf(out_, "packed %s (%s)\n", entryName, formatBytes(bytes).c_str());
        std::fflush(out_);
    }
}

void ProgressReporter::sentBytes(std::uint64_t sent, std::uint64_t total) {
    sent_ = sent;
    total_ = total;
    double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    if (terminal_) {
        draw(installProgressLine(sent, total, seconds), false);
        return;
    }
    int step = percent(sent, total) / PLAIN_STEPS;
    if (step != lastPlainStep_) {
        lastPlainStep_ = step;
        std::fprintf(out_, "sent %s\n", installProgressLine(sent, total, seconds).c_str());
        std::fflush(out_);
    }
}

void ProgressReporter::unreadableFile(const char *diskPath) {
    unreadable_ = diskPath;
}

void ProgressReporter::unlistableFolder(const char *diskPath) {
    if (terminal_ && drawing_) {
        std::fputc('\n', out_);
        drawing_ = false;
    }
    std::fprintf(out_, "tarn: warning: cannot list %s; the package holds it as an empty folder\n",
                 diskPath);
    std::fflush(out_);
}

void ProgressReporter::finish() {
    if (terminal_ && drawing_) {
        draw(lastLine_, true);
        std::fputc('\n', out_);
        std::fflush(out_);
        drawing_ = false;
    }
}

} // namespace tarn::cli
