/*
 * Measures a folder before it is packed, words the limits that can stop a pack, and turns the
 * library's callbacks into a bar, plain lines or a spinner on one stream. A ProgressReporter is
 * the registered observer from its construction to its destruction. Its callbacks update counts
 * under mutex_ and hand finished lines to draw() for a terminal and to plainStep() for other
 * outputs; each returns early where the other applies. The waiting thread's tick() works on the
 * same state under the same lock. finish() belongs after the last callback, because it closes the
 * bar's line and reports what was gathered.
 */
#include "progress.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "bridge/tarn_device_ext.h"
#include "format.h"
#include "host.h"
#include "pack_host.h"
#include "text.h"
#include "ui.h"

namespace tarn::cli {

namespace {

// The package, or a temporary file of a pack of it (PKG.tarn-…), which the library passes over.
bool isPackageFile(const std::filesystem::path &path, const std::filesystem::path &package) {
    std::error_code ignored;
    const std::string name = path.filename().string();
    const std::string packageName = package.filename().string();
    // A bare file name has an empty parent path, which names no directory, so "." stands in for
    // it.
    const std::filesystem::path folder =
        package.has_parent_path() ? package.parent_path() : std::filesystem::path(".");
    // The name test comes first, so the file system is asked about matching names alone.
    // equivalent() compares the folders themselves, so two spellings of one folder agree; an error
    // yields false and the file counts as an ordinary one.
    return (name == packageName || ext::isTemporaryName(name, packageName)) &&
           std::filesystem::equivalent(path.parent_path(), folder, ignored);
}

} // namespace

TreeSize measureTree(const std::filesystem::path &dir, const std::filesystem::path &package) {
    namespace fs = std::filesystem;
    TreeSize size;
    std::error_code error;
    // If `dir` cannot be opened, the loop is not entered and the result keeps its defaults: no
    // files and one entry, the root.
    fs::recursive_directory_iterator it(dir, error);
    // increment(error) ends the walk with the counts so far on a failure, where ++ would throw.
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code ignored;
        // Folders and files both count here; the package is taken back out below. A root with one
        // folder holding two files ends with 4 entries and 2 files.
        ++size.entries;
        if (it->is_directory(ignored)) {
            continue;
        }
        if (!package.empty() && isPackageFile(it->path(), package)) {
            --size.entries;
            continue;
        }
        ++size.files;
        std::uintmax_t bytes = it->file_size(ignored);
        // file_size() returns the largest uintmax_t on an error. Added as it is, that would wrap
        // the sum and pass for a file over the limit.
        bytes = ignored ? 0 : bytes;
        size.bytes += bytes;
        if (bytes > ext::LARGEST_PACKED_FILE && size.tooLarge.empty()) {
            // u8string() holds char8_t, so its bytes are copied unchanged to get UTF-8 in a plain
            // std::string, whatever the narrow code page is.
            const std::u8string path = it->path().u8string();
            size.tooLarge.assign(reinterpret_cast<const char *>(path.data()), path.size());
            size.tooLargeBytes = bytes;
        }
    }
    return size;
}

// `path` goes into the text as given, so the caller escapes it first. The result's own path stays
// empty here; packStopped() fills it in.
PackLimitText packLimitText(PackStop why, const std::string &path) {
    switch (why) {
    case PackStop::SourceTooLarge:
        return {path + " is 2 GiB or larger; a package holds files below 2 GiB (the format's "
                       "sizes are 32-bit)",
                "file_too_large",
                {}};
    case PackStop::TooManyEntries:
        return {"more than " + std::to_string(ext::MOST_PACKAGE_ENTRIES) +
                    " entries, folders included; a package holds at most that many (the "
                    "format's counts are 16-bit); the first one over is " +
                    path,
                "too_many_entries",
                {}};
    case PackStop::PathTooLong:
        return {path + " is longer than 1023 bytes; a package's paths and names stay within "
                       "1023 bytes (a folder's path within 1019)",
                "path_too_long",
                {}};
    case PackStop::PackageTooLarge:
        return {"the package would reach 2 GiB; a package stays below 2 GiB (the format's "
                "offsets are 32-bit)",
                "package_too_large",
                {}};
    case PackStop::NameOutsideCodePage:
        return {path + " has characters outside " + narrowCodePage() +
                    ", so the library's narrow interface cannot name it (it would pack another "
                    "name, or another file); rename it, or let non-Unicode programs use UTF-8",
                "name_outside_code_page",
                {}};
    case PackStop::NameTooLong:
        return {"the name of " + path +
                    " is too long for its folder's file system, which must also take the name "
                    "with \".tarn-PID-N\" added while a package replaces a file there; choose a "
                    "shorter name",
                "name_too_long",
                {}};
    case PackStop::WalkFailed:
        break;
    }
    return {"the walk stopped at " + path + ": memory ran out", "walk_failed", {}};
}

namespace {
// Redraws at most this often; a plain line at every tenth of the way.
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);
// The spinner starts once nothing has moved for this long.
constexpr auto SPINNER_DELAY = std::chrono::milliseconds(300);
// Percent per plain step, used as a divisor: 37 / 10 is step 3 and 100 / 10 is step 10.
constexpr int PLAIN_STEPS = 10;
} // namespace

ProgressStyle progressStyle() {
    // A terminal that does not say its width is taken as the common 80 columns.
    constexpr int USUAL_COLUMNS = 80;
    bool terminal = isTerminal(stderr);
    int columns = terminal ? terminalColumns(stderr) : 0;
    // --json silences progress just as --quiet does. Off a terminal the width stays 0, which
    // barColumns() passes on as "no limit".
    return {terminal, terminal && columns <= 0 ? USUAL_COLUMNS : columns, ui().quiet || ui().json,
            ui().verbose};
}

ProgressReporter::ProgressReporter(std::FILE *out, ProgressStyle style, std::string request,
                                   TreeSize expected)
    : out_(out), style_(style), request_(std::move(request)), expected_(std::move(expected)) {
    // Registered in the body, when all members are built, so a callback cannot meet a half-made
    // object.
    setProgressObserver(this);
}

ProgressReporter::~ProgressReporter() {
    // The library call must be over by now: a callback still running would lock a mutex that is
    // being destroyed.
    setProgressObserver(nullptr);
}

// Callers hold mutex_. The line is remembered even when it is not drawn, so that finish() can show
// a last state which the redraw interval held back.
void ProgressReporter::draw(const std::string &line, bool force) {
    lastLine_ = line;
    auto now = Clock::now();
    // After a draw at 0 ms, one at 60 ms is skipped and one at 120 ms goes out. With drawing_
    // false, as at the start or after a warning, nothing is held back.
    if (style_.quiet || !style_.terminal ||
        (!force && drawing_ && now - lastDraw_ < REDRAW_INTERVAL)) {
        return;
    }
    lastDraw_ = now;
    drawing_ = true;
    // Pad over a longer previous line instead of relying on terminal escape codes.
    std::string padded = line;
    // A 36-byte line after one of 40 gets 4 spaces, which blank the old tail. The width kept
    // afterwards is the unpadded one, as the rest of the row is now empty.
    if (padded.size() < drawnWidth_) {
        padded.append(drawnWidth_ - padded.size(), ' ');
    }
    drawnWidth_ = line.size();
    std::fprintf(out_, "\r%s", padded.c_str());
    std::fflush(out_);
}

// Callers hold mutex_. lastPlainStep_ starts at -1, so the first call prints even at 0 percent;
// after that a line appears when the step changes.
void ProgressReporter::plainStep(const char *what, int percentDone, const std::string &line) {
    int step = percentDone / PLAIN_STEPS;
    if (style_.quiet || style_.terminal || step == lastPlainStep_) {
        return;
    }
    lastPlainStep_ = step;
    std::fprintf(out_, "%s %s\n", what, line.c_str());
    std::fflush(out_);
}

// The extra 1 is the space labelled() puts after the label: 80 columns leave 73 beside "packed"
// and 75 beside "sent". The floor is 1 because 0 would mean no limit.
int ProgressReporter::barColumns(std::string_view label) const {
    return style_.columns > 0 ? std::max(style_.columns - static_cast<int>(label.size()) - 1, 1)
                              : 0;
}

std::string ProgressReporter::labelled(std::string_view label, const std::string &line) {
    return std::string(label) + " " + line;
}

std::string ProgressReporter::packLine(int columns) const {
    // The tree may have grown since it was measured.
    const std::uint64_t totalFiles = std::max(expected_.files, packed_.files);
    // Bytes of the unfinished file count too, so the bar moves within a large file. With 100 bytes
    // expected, 90 packed and 20 being read, the total becomes 110 and the bar stops at full.
    const std::uint64_t totalBytes = std::max(expected_.bytes, packed_.bytes + reading_);
    double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    return packProgressLine(packed_.files, totalFiles, packed_.bytes + reading_, totalBytes,
                            seconds, columns);
}

void ProgressReporter::packedFile(const char *entryName, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    lastProgress_ = Clock::now();
    ++packed_.files;
    packed_.bytes += bytes;
    // These bytes are in packed_.bytes from here on; left in reading_ as well, they would be
    // counted twice.
    reading_ = 0;
    // On a terminal a line per file would break up the bar, so --verbose adds them elsewhere only.
    if (style_.verbose && !style_.terminal && !style_.quiet) {
        std::fprintf(out_, "packed %s (%s)\n", printableName(entryName).c_str(),
                     formatBytes(bytes).c_str());
        std::fflush(out_);
    }
    draw(labelled("packed", packLine(barColumns("packed"))), false);
    plainStep("packed", percent(packed_.bytes, std::max(expected_.bytes, packed_.bytes)),
              packLine(0));
}

// `bytes` is an increment, added up until packedFile() resets the sum. Plain output gets no line
// from here, so its steps follow finished files.
bool ProgressReporter::readSourceBytes(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    lastProgress_ = Clock::now();
    reading_ += bytes;
    draw(labelled("packed", packLine(barColumns("packed"))), false);
    return stopStatus() == 0;
}

// Touches no member, so it needs no lock.
bool ProgressReporter::keepSending() {
    return stopStatus() == 0;
}

void ProgressReporter::sentBytes(std::uint64_t sent, std::uint64_t total) {
    std::lock_guard lock(mutex_);
    lastProgress_ = Clock::now();
    // Both are running totals, not increments, so they replace the stored values.
    sent_ = sent;
    total_ = total;
    double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    draw(labelled("sent", installProgressLine(sent, total, seconds, barColumns("sent"))), false);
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
    // Counted from the last movement, not from the start, so a wait after a long transfer begins
    // near zero.
    double seconds = std::chrono::duration<double>(now - lastProgress_).count();
    // A bar left by sentBytes() is kept as the line at first, which leads to the branch below: it
    // is drawn in full and its row ended. lastLine_ is then empty, so the next tick starts the
    // spinner on a fresh row.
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
    // A later call replaces the name, unlike stop_, which keeps the first.
    unreadable_ = diskPath;
}

std::string ProgressReporter::unreadableFile() {
    std::lock_guard lock(mutex_);
    return unreadable_;
}

void ProgressReporter::ignoredPackThreads(const char *value, unsigned workers) {
    warn("TARN_PACK_THREADS=\"" + printable(value) + "\"" +
         " is no whole number from 1 to 256; packing with " + std::to_string(workers) +
         (workers == 1 ? " worker" : " workers"));
}

// A warning, so shown also with --quiet (and kept for --json): the package differs from the
// folder.
void ProgressReporter::warn(const std::string &text) {
    // The lock is taken here, so callers must not hold mutex_: std::mutex is not recursive.
    std::lock_guard lock(mutex_);
    // A bar has no newline yet, so its row is ended before the warning. Clearing the state lets
    // the next draw() start at once and without padding.
    if (drawing_) {
        std::fputc('\n', out_);
        drawing_ = false;
        lastLine_.clear();
        drawnWidth_ = 0;
    }
    warnings_.push_back(text);
    std::fprintf(out_, "tarn: warning: %s\n", text.c_str());
    std::fflush(out_);
}

void ProgressReporter::unlistableFolder(const char *diskPath) {
    warn("cannot list " + printableName(diskPath) + "; the package holds it as an empty folder");
}

void ProgressReporter::passedOverPackage(const char *diskPath) {
    // package_ is read without the lock, so replacing() has to be called before the pack starts.
    // If it was not, no path is passed over in silence.
    if (!package_.empty() && isPackageFile(hostPath(diskPath), package_)) {
        return;
    }
    warn(printableName(diskPath) +
         " is the package being replaced (a link to it); the package leaves it out");
}

void ProgressReporter::keptLookalike(const char *diskPath) {
    std::lock_guard lock(mutex_);
    lookalikes_.push_back(printableName(diskPath));
}

void ProgressReporter::readsAsEmpty(const char *diskPath) {
    warn(printableName(diskPath) +
         " reads as empty but has content (a file of /proc or /sys?); it is packed empty");
}

void ProgressReporter::packStopped(PackStop why, const char *path) {
    std::lock_guard lock(mutex_);
    if (!stop_) {
        // A name outside the code page comes in UTF-8 already: the narrow form has none.
        const bool utf8 = why == PackStop::NameOutsideCodePage;
        stop_ = packLimitText(why, utf8 ? printable(path) : printableName(path));
        // The text holds the escaped name for people, while this one stays unescaped for the JSON
        // document.
        stop_->path = utf8 ? std::string(path) : utf8Name(path);
    }
}

std::optional<PackLimitText> ProgressReporter::stop() {
    std::lock_guard lock(mutex_);
    return stop_;
}

std::vector<std::string> ProgressReporter::warnings() {
    std::lock_guard lock(mutex_);
    return warnings_;
}

void ProgressReporter::finish() {
    std::vector<std::string> lookalikes;
    {
        // The names are moved out under a short lock, because warn() below takes mutex_ itself. A
        // second finish() finds the list empty and does not repeat the warning.
        std::lock_guard lock(mutex_);
        lookalikes.swap(lookalikes_);
    }
    if (!lookalikes.empty()) {
        std::string names;
        for (const std::string &name : lookalikes) {
            names += (names.empty() ? "" : ", ") + name;
        }
        warn("left alone, neither packed nor removed, as they only look like temporary packages "
             "of this pack's: " +
             names);
    }
    std::lock_guard lock(mutex_);
    // Set by a real draw alone, so quiet and plain output add nothing here. The forced draw gets
    // past the redraw interval.
    if (drawing_) {
        draw(lastLine_, true);
        std::fputc('\n', out_);
        std::fflush(out_);
        drawing_ = false;
    }
}

} // namespace tarn::cli
