// Progress of `tarn pack` and `tarn install`, drawn as a bar that redraws itself on a terminal
// and as plain lines otherwise. Fed by the library's internal progress observer.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "bridge/progress.h"

namespace tarn::cli {

// What a pack will cover: the files below a folder and their bytes, found before packing so the
// bar has a total. Unreadable parts count as nothing.
struct TreeSize {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};
TreeSize measureTree(const std::filesystem::path &dir);

class ProgressReporter final : public ProgressObserver {
public:
    // `terminal` picks the redrawn bar; otherwise plain lines. `expected` is the pack's total.
    ProgressReporter(std::FILE *out, bool terminal, TreeSize expected = {});
    ~ProgressReporter();
    ProgressReporter(const ProgressReporter &) = delete;
    ProgressReporter &operator=(const ProgressReporter &) = delete;

    void packedFile(const char *entryName, std::uint64_t bytes) override;
    void sentBytes(std::uint64_t sent, std::uint64_t total) override;
    void unreadableFile(const char *diskPath) override;
    // Warns at once: the package will lack what the folder holds.
    void unlistableFolder(const char *diskPath) override;

    // The source file that failed the pack, if one did.
    const std::string &unreadableFile() const { return unreadable_; }

    // Draws the last state in full and ends the bar's line.
    void finish();

private:
    using Clock = std::chrono::steady_clock;
    void draw(const std::string &line, bool force);

    std::FILE *out_;
    bool terminal_;
    TreeSize expected_;
    TreeSize packed_;
    std::uint64_t sent_ = 0;
    std::uint64_t total_ = 0;
    int lastPlainStep_ = -1;
    std::size_t drawnWidth_ = 0;
    bool drawing_ = false;
    std::string lastLine_;
    std::string unreadable_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point lastDraw_{};
};

} // namespace tarn::cli
