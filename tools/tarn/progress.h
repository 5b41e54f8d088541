// What tarn shows while it works: the bar of `tarn pack` and `tarn install`, redrawn in place
// on a terminal and fitted to its width, plain lines at each tenth otherwise, and a spinner
// with the elapsed time while a request waits for the device's answer. Fed by the library's
// internal progress observer on the thread that runs the library call, and ticked by the thread
// that waits for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/tarn_device_ext.h"

namespace tarn::cli {

// What a pack will cover: the files below a folder and their bytes, found before packing so the
// bar has a total, and what already shows that the package cannot be made. Unreadable parts
// count as nothing; folders reached through links are not entered (the library walks them), so
// the counts are what the package holds at least. `package` is left out wherever it is met.
struct TreeSize {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t entries = 1; // files and folders, the root folder included
    std::string tooLarge{};    // the first file of 2 GiB or more, if any
    std::uint64_t tooLargeBytes = 0;
};
TreeSize measureTree(const std::filesystem::path &dir, const std::filesystem::path &package = {});

// A limit of the package format or of the walk, as tarn names it: its text for people, naming
// the file, and its name in the JSON document.
struct PackLimitText {
    std::string text;
    const char *name;
    std::string path; // as UTF-8, unescaped, for the JSON document
};
PackLimitText packLimitText(PackStop why, const std::string &path);

struct ProgressStyle {
    bool terminal = false; // redraw in place
    int columns = 0;       // the terminal's width; 0: unknown
    bool quiet = false;    // show nothing
    bool verbose = false;  // also a line per packed file
};

// How progress shows on stderr, from what it is and the --quiet, --json and --verbose settings.
ProgressStyle progressStyle();

class ProgressReporter final : public ProgressObserver {
public:
    // `request` names what a spinner waits for ("install"); `expected` is a pack's total.
    ProgressReporter(std::FILE *out, ProgressStyle style, std::string request = {},
                     TreeSize expected = {});
    ~ProgressReporter();
    ProgressReporter(const ProgressReporter &) = delete;
    ProgressReporter &operator=(const ProgressReporter &) = delete;

    void packedFile(const char *entryName, std::uint64_t bytes) override;
    void sentBytes(std::uint64_t sent, std::uint64_t total) override;
    // Both false once a stop was requested: the package is abandoned, the install cut short.
    bool readSourceBytes(std::uint64_t bytes) override;
    bool keepSending() override;
    void unreadableFile(const char *diskPath) override;
    // Warns at once: the package will lack what the folder holds.
    void unlistableFolder(const char *diskPath) override;
    // The first limit reached is kept for the failure's message.
    void packStopped(PackStop why, const char *path) override;
    // Warn at once, as the unlistable folder does, but for `package` itself and its temporary
    // files (left out as tarn's measuring leaves them out).
    void passedOverPackage(const char *diskPath) override;
    void readsAsEmpty(const char *diskPath) override;
    // Gathered, and named in one warning by finish().
    void keptLookalike(const char *diskPath) override;
    // Warns at once: the setting is not what the pack uses.
    void ignoredPackThreads(const char *value, unsigned workers) override;
    // The source file that failed the pack, if one did.
    std::string unreadableFile();
    // The limit that stopped the pack, if one did.
    std::optional<PackLimitText> stop();
    // The warnings given so far, as shown.
    std::vector<std::string> warnings();
    // The package a pack replaces, which the walk may meet by its own name.
    void replacing(std::filesystem::path package) { package_ = std::move(package); }

    // Called every tenth of a second or so while the library call runs: once nothing has moved
    // for a while (all bytes sent, or a request without any), turns the spinner.
    void tick();

    // Draws the last state in full and ends the bar's line.
    void finish();

    // The bytes of an install's package written to the link so far.
    std::uint64_t sent();

private:
    using Clock = std::chrono::steady_clock;
    void draw(const std::string &line, bool force);
    void plainStep(const char *what, int percentDone, const std::string &line);
    // The pack's bar and figures in `columns` (0: no limit).
    std::string packLine(int columns) const;
    // What the bar of a terminal has beside its label ("packed [###] ..."), which it keeps when
    // it is finished, so the line still says what was done.
    int barColumns(std::string_view label) const;
    static std::string labelled(std::string_view label, const std::string &line);
    void warn(const std::string &text);

    std::FILE *out_;
    ProgressStyle style_;
    std::string request_;
    TreeSize expected_;
    std::filesystem::path package_;
    TreeSize packed_;
    std::uint64_t reading_ = 0; // bytes read of the file being packed
    std::uint64_t sent_ = 0;
    std::uint64_t total_ = 0;
    int lastPlainStep_ = -1;
    std::size_t drawnWidth_ = 0;
    bool drawing_ = false;
    std::string lastLine_;
    std::string unreadable_;
    std::optional<PackLimitText> stop_;
    std::vector<std::string> warnings_;
    std::vector<std::string> lookalikes_;
    unsigned frame_ = 0;
    Clock::time_point start_ = Clock::now();
    Clock::time_point lastDraw_{};
    Clock::time_point lastProgress_ = Clock::now();
    std::mutex mutex_;
};

} // namespace tarn::cli
