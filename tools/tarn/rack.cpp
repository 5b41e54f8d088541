/*
 * Runs one command on several devices at once by starting this program again for each device and
 * merging what the copies print and report. rackCommand() settles the targets, packs a folder once
 * if one is given, and starts the workers. Two reader threads per worker push lines into one Lines
 * queue; the main thread takes them out, prints them through RackOutput, and learns from the end
 * marks when to collect a worker's status. setRackCommandLine() must have run first, since the
 * workers' arguments are built from the words it stores. Reports are read before cleanUp() joins
 * the readers and deletes the temporary files.
 */
#include "rack.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "failures.h"
#include "format.h"
#include "host.h"
#include "json.h"
#include "pack.h"
#include "report.h"
#include "result_codes.h"
#include "tarn_device.h"
#include "text.h"
#include "ui.h"

namespace tarn::cli {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The words after the program's, and the program's word itself.
std::vector<std::string> commandLine;
std::string programWord;

// One device of the rack: what -s names for its worker, and how its lines are tagged.
struct Target {
    // The choice goes to the worker unescaped, in its --serial= argument. The tag is the printable
    // form, and also the key by which duplicates are found.
    std::string choice;
    std::string tag;
};

// A line a worker wrote, or the end of one of its streams (`ended`).
struct Line {
    // An index into the vector of workers, which therefore must keep its order while lines are on
    // their way.
    std::size_t worker;
    bool errorStream;
    bool ended;
    std::string text;
};

// What the reading threads hand to the main one.
class Lines {
public:
    void push(Line line) {
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
        }
        // Notified after the lock is released, so the woken thread does not have to wait for it
        // again.
        ready_.notify_one();
    }
    // The lines so far, after waiting up to a tenth of a second for one.
    std::deque<Line> take() {
        std::unique_lock lock(mutex_);
        // The predicate guards against spurious wakeups and against a line pushed before the wait
        // began. The time limit matters as well: it lets watchWorkers() notice a stop request
        // while all the workers are silent.
        ready_.wait_for(lock, std::chrono::milliseconds(100), [this] { return !lines_.empty(); });
        // Takes the whole queue at once and leaves an empty one. Order is kept, so a stream's end
        // mark comes after its last line.
        return std::exchange(lines_, {});
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Line> lines_;
};

// Runs on a thread of its own until read() returns 0. A read can end anywhere in a line, so the
// rest waits in `partial`: the reads "ab\ncd" and "ef\r\n" give the lines "ab" and "cdef".
void readStream(WorkerProcess &process, std::size_t worker, bool errorStream, Lines &lines) {
    std::array<char, 4096> buffer{};
    std::string partial;
    while (std::size_t got = process.read(errorStream, buffer.data(), buffer.size())) {
        partial.append(buffer.data(), got);
        for (std::size_t end = 0; (end = partial.find('\n')) != std::string::npos;) {
            std::string text = partial.substr(0, end);
            if (!text.empty() && text.back() == '\r') {
                text.pop_back();
            }
            lines.push({worker, errorStream, false, std::move(text)});
            partial.erase(0, end + 1);
        }
    }
    // The stream may end without a newline; its last words still count as a line.
    if (!partial.empty()) {
        lines.push({worker, errorStream, false, partial});
    }
    // Pushed exactly once per stream, after its lines. watchWorkers() counts these marks, and
    // without one it would wait for this worker for ever.
    lines.push({worker, errorStream, true, {}});
}

// The reader threads hold a reference to `process`, so a Worker must stay at one address while
// they run.
struct Worker {
    Target target;
    std::string reportPath;
    WorkerProcess process;
    // Index 0 reads standard output and 1 the error stream.
    std::thread readers[2];
    int streamsOpen = 2;
    // Empty until the worker has been waited for; the code that reads it then falls back to
    // EXIT_LIBRARY_ERROR.
    std::optional<int> status;
    std::string statusLine; // the last thing it said on stderr
    Clock::time_point start;
    double seconds = 0;
};

// Whether a word before "--" is the device choice, which the rack gives each worker itself;
// `skip` is set when the value is the next word.
bool rackOnlyWord(const std::string &word, bool &skip) {
    skip = word == "-s" || word == "--serial";
    // Covers the joined forms "--serial=A1" and "-sA1", which carry their value in the same word.
    // --json is dropped too, because the rack wraps the workers' output lines in JSON itself.
    return skip || word == "--all" || word == "--json" || word.starts_with("--serial=") ||
           (word.starts_with("-s") && !word.starts_with("--"));
}

std::vector<std::string> workerArguments(const Worker &worker, const std::string &package) {
    // Values attached with "=", so that no value is taken for the command's name.
    std::vector<std::string> arguments{"--serial=" + worker.target.choice,
                                       "--worker-report=" + worker.reportPath};
    if (!package.empty()) {
        arguments.push_back("--worker-package=" + package);
    }
    // From "--" on, every word is copied as it stands, "--" included. So "-s A -s B run x --
    // --all" becomes the worker's own options followed by "run x -- --all".
    bool options = true;
    for (std::size_t i = 0; i < commandLine.size(); ++i) {
        bool skip = false;
        if (commandLine[i] == "--") {
            options = false;
        }
        if (options && rackOnlyWord(commandLine[i], skip)) {
            // A separate value is skipped together with its option; otherwise it would reach the
            // worker as a stray word.
            i += skip ? 1 : 0;
            continue;
        }
        arguments.push_back(commandLine[i]);
    }
    return arguments;
}

// The devices -s and --all name, each once, tagged with its serial where it is listed.
std::vector<Target> targetsOf(const GlobalOptions &global, const Listing &listing) {
    std::vector<Target> targets;
    auto add = [&targets](const std::string &choice, const std::string &tag) {
        // Two choices that pick the same listed device give the same tag, so that device gets one
        // worker and not two competing for its port.
        if (std::none_of(targets.begin(), targets.end(),
                         [&tag](const Target &target) { return target.tag == tag; })) {
            targets.push_back({choice, tag});
        }
    };
    // --all wins over -s: the named choices are not looked at.
    if (global.all) {
        for (const ListedDevice &device : listing.devices) {
            add(device.serial.empty() ? device.port : device.serial, printable(device.serial));
        }
        return targets;
    }
    for (const std::string &choice : global.devices) {
        std::size_t index = 0;
        if (pickDevice(choice, listing.devices, index) == Pick::Found) {
            const ListedDevice &device = listing.devices[index];
            add(device.serial.empty() ? device.port : device.serial, printable(device.serial));
        } else {
            add(choice, printable(choice)); // the worker waits for it, or says it is not listed
        }
    }
    return targets;
}

const char *outcomeOf(int status) {
    switch (status) {
    case EXIT_OK:
        return "ok";
    case EXIT_LIBRARY_ERROR:
        return "library error";
    case EXIT_DEVICE_ERROR:
        return "device error";
    case EXIT_USAGE:
        return "usage or file";
    case EXIT_LINK_LOST:
        return "link lost";
    case EXIT_NO_DEVICE:
        return "no device";
    case EXIT_DOCTOR_FOUND:
        return "problem found";
    case EXIT_OUTPUT_FAILED:
        return "output failed";
    case EXIT_INTERRUPTED:
        return "interrupted";
    case EXIT_TERMINATED:
        return "terminated";
    default:
        return "ended abnormally";
    }
}

// Where the workers' lines go: tagged lines, and on a terminal that moves its cursor a block
// of one line per device at the bottom, redrawn in place with what each said last.
class RackOutput {
public:
    // Keeps a reference to `workers` and measures the tags once, so the vector must be filled
    // before this is built and must outlive it.
    RackOutput(const std::vector<std::unique_ptr<Worker>> &workers, bool json)
        : workers_(workers), json_(json), live_(!json && !ui().quiet && cursorMoves(stderr)) {
        for (const auto &worker : workers) {
            width_ = std::max(width_, displayWidth(worker->target.tag));
        }
        columns_ = live_ ? terminalColumns(stderr) : 0;
    }

    void line(const Line &line) {
        Worker &worker = *workers_[line.worker];
        if (line.errorStream) {
            // Kept for failures and warnings too, so the block ends up showing a device's last
            // word of any kind.
            worker.statusLine = line.text;
            // Status and progress only move the device's line; failures and warnings stay.
            if (live_ && !line.text.starts_with("tarn:")) {
                redraw();
                return;
            }
        }
        // The block is removed first so that the lasting line takes its place and the block is
        // drawn again below it. Written under the block, the line would upset the count of rows to
        // move up.
        erase();
        // Standard output becomes one JSON object per line, while the error stream stays tagged
        // text.
        if (json_ && !line.errorStream) {
            writeOut(standardOutput(),
                     JsonObject().add("serial", worker.target.tag).add("output", line.text).text() +
                         "\n");
        } else {
            writeOut(line.errorStream ? stderr : standardOutput(),
                     tagged(worker.target.tag) + line.text + "\n");
        }
        redraw();
    }

    // Ends the block: it stays as the last word of each device.
    void finish() { redraw(); }

private:
    std::string tagged(const std::string &tag) const {
        // Pads to the widest tag plus two: with a width of 8, a tag of 5 gets 5 spaces. The min()
        // keeps the unsigned subtraction from wrapping.
        return tag + std::string(width_ - std::min(width_, displayWidth(tag)) + 2, ' ');
    }
    void erase() {
        if (drawn_ > 0) {
            // ESC[nF moves the cursor to the start of the line n rows up, and ESC[J clears from
            // there to the end of the screen.
            writeOut(stderr, "\x1b[" + std::to_string(drawn_) + "F\x1b[J");
            drawn_ = 0;
        }
    }
    void redraw() {
        if (!live_) {
            return;
        }
        erase();
        std::string block;
        for (const auto &worker : workers_) {
            std::string text = tagged(worker->target.tag) + worker->statusLine;
            // A line that fills the row could wrap, and the block would then cover more rows than
            // drawn_ counts. At 80 columns, 80 bytes or more are cut to 79.
            if (columns_ > 1 && text.size() >= static_cast<std::size_t>(columns_)) {
                text.resize(static_cast<std::size_t>(columns_ - 1));
            }
            block += text + "\n";
        }
        writeOut(stderr, block);
        drawn_ = workers_.size();
    }

    const std::vector<std::unique_ptr<Worker>> &workers_;
    bool json_;
    bool live_;
    std::size_t width_ = 0;
    int columns_ = 0;
    std::size_t drawn_ = 0;
};

// What a worker's report file holds: the result of its last request, then its document.
std::pair<std::string, std::string> readWorkerReport(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::string result;
    std::string document;
    // Both lines are required. A file left empty or half written, as by a worker that died early,
    // yields "null" twice, which still fits the raw JSON fields it is put into.
    if (!std::getline(file, result) || !std::getline(file, document)) {
        return {"null", "null"};
    }
    return {result, document};
}

// `started` is in seconds after the rack's own start, so the entries show how the workers
// overlapped.
std::string deviceEntry(const Worker &worker, double started) {
    auto [result, document] = readWorkerReport(worker.reportPath);
    int status = worker.status.value_or(EXIT_LIBRARY_ERROR);
    return JsonObject()
        .add("serial", worker.target.tag)
        .add("outcome", outcomeOf(status))
        .add("exit", std::int64_t{status})
        .add("ok", status == EXIT_OK)
        .addRaw("result", result)
        .add("started", started)
        .add("seconds", worker.seconds)
        .addRaw("report", document)
        .text();
}

std::string summaryTable(const std::vector<std::unique_ptr<Worker>> &workers) {
    std::vector<std::array<std::string, 3>> rows{{"DEVICE", "OUTCOME", "TIME"}};
    std::vector<std::string> failed;
    for (const auto &worker : workers) {
        int status = worker->status.value_or(EXIT_LIBRARY_ERROR);
        std::string outcome = outcomeOf(status);
        if (status != EXIT_OK) {
            outcome += " (" + std::to_string(status) + ")";
            failed.push_back(worker->target.tag + " (" + outcomeOf(status) + ")");
        }
        rows.push_back({worker->target.tag, outcome, formatDuration(worker->seconds)});
    }
    // Two widths are enough, since nothing follows the third column. The heading row is measured
    // with the others, so a column is never narrower than its title.
    std::array<std::size_t, 2> widths{};
    for (const auto &row : rows) {
        widths[0] = std::max(widths[0], displayWidth(row[0]));
        widths[1] = std::max(widths[1], displayWidth(row[1]));
    }
    std::string text = "\n";
    for (const auto &row : rows) {
        text += row[0] + std::string(widths[0] - displayWidth(row[0]) + 2, ' ') + row[1] +
                std::string(widths[1] - displayWidth(row[1]) + 2, ' ') + row[2] + "\n";
    }
    // With three devices of which one lost its link, the text reads "2 of 3 devices succeeded;
    // failed: " and then that device's tag with "(link lost)".
    std::size_t ok = workers.size() - failed.size();
    text += std::to_string(ok) + " of " + std::to_string(workers.size()) + " device" +
            (workers.size() == 1 ? "" : "s") + " succeeded";
    std::string names;
    for (const std::string &name : failed) {
        names += (names.empty() ? "; failed: " : ", ") + name;
    }
    return text + names + "\n";
}

// The package `run` installs on every device, packed once; its path, or "" after saying why
// not (`status` set).
std::string packOnce(const std::string &packDir, int &status) {
    // Both checks come before the temporary package is created, so a refused folder leaves nothing
    // to delete. On success the caller owns the file, and cleanUp() removes it.
    status = refuseLostNames({&packDir});
    if (status == EXIT_OK) {
        status = checkSourceFolder(packDir, "");
    }
    if (status != EXIT_OK) {
        return {};
    }
    std::string why;
    std::string package = createRunPackage(why);
    if (package.empty()) {
        tell("tarn: cannot create the temporary package: " + why);
        status = EXIT_USAGE;
        return {};
    }
    status = packInto(packDir, package);
    // The caller gets no path after a failure and could not delete the file, so it is deleted
    // here.
    if (status != EXIT_OK) {
        std::error_code ignored;
        fs::remove(package, ignored);
        return {};
    }
    return package;
}

// Stops at the first failure and leaves the workers already started running; rackCommand() then
// skips the watching, and cleanUp() stops them.
int startWorkers(std::vector<std::unique_ptr<Worker>> &workers, const std::string &package,
                 Lines &lines) {
    const std::string program = ownProgram(programWord.c_str());
    for (std::size_t i = 0; i < workers.size(); ++i) {
        Worker &worker = *workers[i];
        std::string why;
        // Created before the worker starts, as its path is one of the worker's arguments.
        worker.reportPath = createTemporaryFile("tarn-worker-", why);
        if (worker.reportPath.empty()) {
            tell("tarn: cannot create a worker's report file: " + why);
            return EXIT_USAGE;
        }
        worker.start = Clock::now();
        why = worker.process.start(program, workerArguments(worker, package));
        if (!why.empty()) {
            tell("tarn: cannot start tarn again for " + worker.target.tag + ": " + why);
            return EXIT_LIBRARY_ERROR;
        }
        // One thread per stream: a single reader waiting on one pipe could let the other fill up
        // and block the worker.
        for (bool errorStream : {false, true}) {
            // std::thread copies its arguments, hence std::ref for the process and the queue. Both
            // must live until cleanUp() has joined the thread.
            worker.readers[errorStream ? 1 : 0] =
                std::thread(readStream, std::ref(worker.process), i, errorStream, std::ref(lines));
        }
    }
    return EXIT_OK;
}

// Passes the lines on until every worker has ended; a stop request goes to each worker once.
void watchWorkers(std::vector<std::unique_ptr<Worker>> &workers, Lines &lines, RackOutput &output) {
    std::size_t running = workers.size();
    bool stopping = false;
    while (running > 0) {
        // `stopping` keeps the request from being sent again on each pass. The loop goes on
        // afterwards, so what the workers say while they stop is still shown.
        if (int stop = stopRequestStatus(); stop != 0 && !stopping) {
            stopping = true;
            for (const auto &worker : workers) {
                worker->process.stop(stop == EXIT_TERMINATED);
            }
        }
        for (const Line &line : lines.take()) {
            Worker &worker = *workers[line.worker];
            if (!line.ended) {
                output.line(line);
            } else if (--worker.streamsOpen == 0) {
                // Reached when both streams have ended, so every line of this worker was taken
                // from the queue before its status is collected.
                worker.status = worker.process.wait();
                worker.seconds = std::chrono::duration<double>(Clock::now() - worker.start).count();
                --running;
            }
        }
    }
    output.finish();
}

int mostSevere(const std::vector<std::unique_ptr<Worker>> &workers) {
    int worst = EXIT_OK;
    for (const auto &worker : workers) {
        int status = worker->status.value_or(EXIT_LIBRARY_ERROR);
        // A lower rank is more severe. EXIT_OK is tested apart because severityRank() has no place
        // for it and would give it 2, ahead of real failures.
        if (status != EXIT_OK && (worst == EXIT_OK || severityRank(status) < severityRank(worst))) {
            worst = status;
        }
    }
    return worst;
}

void cleanUp(std::vector<std::unique_ptr<Worker>> &workers, const std::string &package) {
    std::error_code ignored;
    for (const auto &worker : workers) {
        for (std::thread &reader : worker->readers) {
            // A reader that was started is still joinable here, also after a normal run. The stop
            // comes before the join, or the join would last as long as the worker's command; and
            // destroying a joinable std::thread would end the program.
            if (reader.joinable()) {
                worker->process.stop(true); // only a worker that is still running
                reader.join();
            }
        }
        // The path is empty for a worker whose report file was never made, as when an earlier one
        // failed to start.
        if (!worker->reportPath.empty()) {
            fs::remove(worker->reportPath, ignored);
        }
    }
    if (!package.empty()) {
        fs::remove(package, ignored);
    }
}

} // namespace

bool rackRequested(const GlobalOptions &global) {
    // A single -s is the ordinary case and no rack; --all is one even if just one device turns out
    // to be listed.
    return global.all || global.devices.size() > 1;
}

void setRackCommandLine(int argc, char **argv) {
    programWord = argc > 0 ? argv[0] : "tarn";
    // min() keeps the range valid for an argc of 0, where there is no program word to step over.
    commandLine.assign(argv + std::min(argc, 1), argv + argc);
}

// 0 is the most severe: EXIT_TERMINATED gives 0, EXIT_LINK_LOST 6 and EXIT_DOCTOR_FOUND 9.
int severityRank(int status) {
    // A stop the user asked for first; then a command that cannot work anywhere (a bad file, a
    // broken stdout), then what broke a device's work, and last what found nothing to do.
    // Any other status (a worker ended by a signal of its own) comes where the -1 stands.
    constexpr std::array<int, 10> ORDER{EXIT_TERMINATED,  EXIT_INTERRUPTED,   -1,
                                        EXIT_USAGE,       EXIT_OUTPUT_FAILED, EXIT_LIBRARY_ERROR,
                                        EXIT_LINK_LOST,   EXIT_DEVICE_ERROR,  EXIT_NO_DEVICE,
                                        EXIT_DOCTOR_FOUND};
    const auto *found = std::find(ORDER.begin(), ORDER.end(), status);
    return static_cast<int>(found == ORDER.end() ? 2 : found - ORDER.begin());
}

bool writeWorkerReport(const std::string &path, const std::string &command, int status) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    // The layout readWorkerReport() expects: the result on the first line and the document on the
    // second. A line break inside either would cut the document short there.
    file << report().raw("result") << "\n" << report().document(command, status);
    // Closing flushes the buffer, so a write that fails at the very end still shows in the return
    // value.
    file.close();
    return !file.fail();
}

int rackCommand(const GlobalOptions &global, const std::string &command,
                const std::string &packDir) {
    // Checked before devices are listed or anything is packed. The words after "--" are not
    // options of this program, so the search ends there.
    for (const std::string &word : commandLine) {
        if (word == "--") {
            break;
        }
        if (word.starts_with("--output")) {
            tell("tarn: --output names one file, and a rack has a console per device: its "
                 "standard output holds them all, each line tagged with its device");
            return EXIT_USAGE;
        }
    }
    Listing listing;
    listDevices(listing);
    if (std::string note = unseenDevicesNote(listing); !note.empty() && global.all) {
        tell("tarn: " + note);
    }
    std::vector<Target> targets = targetsOf(global, listing);
    // A name given with -s yields a target even when it is not listed, so with --all this means
    // that nothing is listed.
    if (targets.empty()) {
        return noDevice(Pick::NoneListed, {}, listing.devices);
    }
    int status = EXIT_OK;
    const std::string package = packDir.empty() ? std::string() : packOnce(packDir, status);
    if (status != EXIT_OK) {
        return status;
    }
    say(command + " on " + std::to_string(targets.size()) + " device" +
        (targets.size() == 1 ? "" : "s") + " at once");
    // Each worker is allocated on its own, so its address holds even when the vector grows.
    std::vector<std::unique_ptr<Worker>> workers;
    for (Target &target : targets) {
        workers.push_back(std::make_unique<Worker>());
        workers.back()->target = std::move(target);
    }
    Lines lines;
    const auto start = Clock::now();
    status = startWorkers(workers, package, lines);
    RackOutput output(workers, global.json);
    // If a worker could not be started there are no reports and no table, but cleanUp() below
    // still runs.
    if (status == EXIT_OK) {
        watchWorkers(workers, lines, output);
        status = mostSevere(workers);
        std::vector<std::string> entries;
        entries.reserve(workers.size());
        for (const auto &worker : workers) {
            // The report files are read here, so this has to come before cleanUp() deletes them.
            entries.push_back(
                deviceEntry(*worker, std::chrono::duration<double>(worker->start - start).count()));
        }
        report().addRaw("devices", jsonArray(entries));
        if (!global.json) {
            // The table goes to the error stream, which keeps standard output to the devices' own
            // lines.
            writeOut(stderr, summaryTable(workers));
        }
    }
    cleanUp(workers, package);
    return status;
}

} // namespace tarn::cli
