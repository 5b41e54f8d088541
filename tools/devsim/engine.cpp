/*
 * Plays a device on one end of a pty or serial port, for a host program at the other end. One
 * thread loops over checking the link, sending what is due, sleeping in poll and reading the host.
 * Host bytes go through the decoder to handle(), which carries out each request and puts its
 * answer in scheduled_, a queue ordered by time; due frames move to out_ and from there to the
 * line. The device thread holds mutex_ except while it polls, so other threads change options,
 * queue output or wait on changed_ between its turns. start() launches the thread, and stop() must
 * join it before the descriptors are closed.
 */
#include "engine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "device_results.h"

namespace tarn::devsim {

namespace {

// While nobody has the pty open, how often the device looks again.
constexpr Milliseconds LINK_CHECK_INTERVAL{20};
// The longest the device thread sleeps with nothing due.
constexpr Milliseconds IDLE_WAKE{1000};
// Both marks are ORed with the frame's type, so a host that takes a wrong frame for its answer
// shows which one it took: a decoy of type 3 carries 0xDEC00003.
constexpr std::uint32_t DECOY_RESULT = 0xDEC00000;
constexpr std::uint32_t STRAY_RESULT = 0x57A00000;
constexpr std::string_view CONSOLE_SCRIPT = "Application/console.txt";

// The value goes before the type, and its meaning depends on the type: a result code in a
// response, the text's length in console output, 0 in a keepalive.
std::vector<std::uint8_t> frameHeader(std::uint32_t value, std::uint32_t type) {
    std::vector<std::uint8_t> header;
    appendU32(header, value);
    appendU32(header, type);
    return header;
}

// What an application prints when its package holds no console script; it repeats the launch's
// parameters so the host can check that they arrived.
std::string greeting(const HostRequest &request) {
    return "Hello from " + request.appName + ": options " + std::to_string(request.launchOption1) +
           " " + std::to_string(request.launchOption2) + ", keepLink " +
           std::to_string(request.keepLink) + ", arguments \"" + request.arguments + "\"\n";
}

// The script's lines, each with its line end, so the host can print them as they come.
std::vector<std::string> scriptLines(const std::string &script) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < script.size()) {
        const std::size_t end = script.find('\n', start);
        // A last line without a line end is kept as it is: "a\nb" gives "a\n" and "b", and an
        // empty script gives no lines. As next is always past start, the loop ends.
        const std::size_t next = end == std::string::npos ? script.size() : end + 1;
        lines.push_back(script.substr(start, next - start));
        start = next;
    }
    return lines;
}

} // namespace

// A limit of zero answers has no answer to trigger it, so the engine starts out already falling
// silent. An unset limit compares unequal to zero and leaves it talking.
Engine::Engine(DeviceEnd end, EngineOptions options)
    : end_(std::move(end)), options_(std::move(options)),
      silencing_(options_.silentAfterRequests == std::size_t{0}), random_(options_.garbageSeed) {
    // With this option a kill reaches handle() twice, first as a header alone and then whole.
    decoder_.announceKills(options_.answerKillsAtHeader);
    // Non-blocking, because pollOnce reads it until a read fails; a blocking descriptor would hang
    // the thread there with the mutex held.
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    for (const auto &[path, file] : {std::pair{&options_.recordHostPath, &recordHost_},
                                     std::pair{&options_.recordDevicePath, &recordDevice_}}) {
        if (path->empty()) {
            continue;
        }
        *file = std::fopen(path->c_str(), "wb");
        if (*file == nullptr) {
            // errno is saved before stop() can change it. stop() is called here because the
            // destructor does not run for an object whose constructor throws.
            const int error = errno;
            stop();
            throw std::system_error(error, std::generic_category(), "record file " + *path);
        }
    }
}

Engine::~Engine() {
    stop();
}

// Call it once: assigning over a thread that is still joinable ends the process, and after stop()
// the flag stopping_ stays set and the descriptors are closed.
void Engine::start() {
    thread_ = std::thread([this] { run(); });
}

// May be called again, as the destructor does after an explicit stop: the thread is then no longer
// joinable, and closed handles are marked with -1 or null.
void Engine::stop() {
    {
        // The lock is released before the join, since the thread needs it to get out of its poll
        // and see the flag.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    if (thread_.joinable()) {
        wake();
        thread_.join();
    }
    // Closed only after the join, because the thread polls these descriptors without holding the
    // lock.
    for (int *fd : {&end_.fd, &wakeFd_, &heldSlave_}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    for (std::FILE **file : {&recordHost_, &recordDevice_}) {
        if (*file != nullptr) {
            std::fclose(*file);
            *file = nullptr;
        }
    }
}

// --- the device thread ---------------------------------------------------------------------

void Engine::run() {
    // Held for the whole life of the thread except during poll, so the functions called from here
    // must not lock mutex_ again.
    std::unique_lock lock(mutex_);
    if (!end_.pty) {
        startSession(); // a serial port has no way to tell: count it as linked from the start
    }
    while (!stopping_ && !unplugged_) {
        pollOnce(lock);
    }
}

// One turn of the device. A hang-up seen by the poll at its end is not handled there; it only
// wakes the thread, and checkLink deals with it at the start of the next turn.
void Engine::pollOnce(std::unique_lock<std::mutex> &lock) {
    const Clock::time_point now = Clock::now();
    checkLink();
    // With waitForHost, frames stay queued until the host has written its first byte on this link.
    if (linked_ && (hostSpoke_ || !options_.waitForHost)) {
        sendDue(now);
        flushOut();
    }
    // Reading a departing host's last bytes in checkLink can reach the unplug limit, and then
    // end_.fd is already closed.
    if (unplugged_ || stopping_) {
        return;
    }
    // Rounded up, because a frame due in 0.4 ms would otherwise give a timeout of 0 and keep the
    // loop spinning until it is due. The lower bound of zero matters too: poll takes a negative
    // timeout as no limit.
    const auto timeout =
        std::chrono::ceil<Milliseconds>(std::max(nextWake(now) - now, Clock::duration::zero()));
    // Room to write is asked for only while bytes wait; an idle line is nearly always writable and
    // would end each poll at once.
    pollfd fds[2] = {{wakeFd_, POLLIN, 0},
                     {end_.fd, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0}};
    // Without a host the pty master reports its hang-up constantly, which would end the poll at
    // once, so only the wake descriptor is watched and checkLink runs again after
    // LINK_CHECK_INTERVAL.
    const nfds_t count = linked_ ? 2 : 1;
    // The one point where other threads get the mutex while the device runs; what they change is
    // seen from the next lines on.
    lock.unlock();
    poll(fds, count, static_cast<int>(timeout.count()));
    lock.lock();
    if ((fds[0].revents & POLLIN) != 0) {
        std::uint64_t ignored = 0;
        while (read(wakeFd_, &ignored, sizeof ignored) > 0) {
        }
    }
    if (linked_ && (fds[1].revents & POLLIN) != 0) {
        readHost();
    }
    // Held bytes are also judged when nothing new arrives, since past_ has a deadline and nextWake
    // makes the thread wake for it.
    if (past_.active()) {
        settlePast(Clock::now());
    }
}

Clock::time_point Engine::nextWake(Clock::time_point now) const {
    Clock::time_point next = now + (linked_ ? IDLE_WAKE : LINK_CHECK_INTERVAL);
    if (past_.active()) {
        next = std::min(next, past_.deadline());
    }
    // A silent device sends nothing, so its due times would slip into the past and leave poll with
    // a timeout of 0 turn after turn.
    if (linked_ && !silent_) {
        next = std::min(next, nextKeepalive_);
        if (!scheduled_.empty()) {
            next = std::min(next, scheduled_.begin()->first);
        }
    }
    return next;
}

// A pty master reports a hang-up while no host holds the slave open.
void Engine::checkLink() {
    if (!end_.pty) {
        return;
    }
    pollfd probe{end_.fd, POLLIN, 0};
    poll(&probe, 1, 0);
    const bool hungUp = (probe.revents & POLLHUP) != 0;
    if (hungUp && linked_) {
        // Read before the session ends, because endSession resets the decoder and would lose a
        // request whose bytes are still on the line.
        if ((probe.revents & POLLIN) != 0) {
            readHost(); // what the host wrote before it went
        }
        endSession();
    } else if (!hungUp && !linked_) {
        startSession();
    }
}

// Also called on a link that is already up, when lineNews finds a new host. The keepalive is due
// at once, while the byte and answer counts run on from earlier links.
void Engine::startSession() {
    linked_ = true;
    hostSpoke_ = false;
    nextKeepalive_ = Clock::now();
    if (options_.hugeConsoleLength) {
        sendHugeConsoleLocked(*options_.hugeConsoleLength);
    }
    changed_.notify_all();
}

void Engine::endSession() {
    // readHost may already have ended the session or unplugged the device before checkLink gets
    // here; linked_ is false in both cases and nothing is done twice.
    if (!linked_) {
        return;
    }
    linked_ = false;
    forgetHost();
    // The pty keeps unread bytes for its next opener, and only the slave's side can drop them:
    // the next host must start on a clean line.
    const int slave =
        end_.pty ? open(end_.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (slave >= 0) {
        // The slave's input queue holds what the device wrote and the host did not read.
        tcflush(slave, TCIFLUSH);
        close(slave);
    }
    changed_.notify_all();
}

// Drops what belongs to one link only. Installed applications and the running one survive, so a
// kill from the next host still finds it, but the lines it had yet to print are gone.
void Engine::forgetHost() {
    decoder_.reset();
    past_.forget();
    out_.clear();
    scheduled_.clear();
    trickleLeft_.reset();
}

void Engine::readHost() {
    // On a pty each read opens with a byte of packet mode: 0 before data, else the line's news.
    const std::size_t lead = end_.pty ? 1 : 0;
    // One byte more than the most data asked for, to leave room for the packet mode byte.
    std::uint8_t buffer[65536 + 1];
    while (end_.fd >= 0) {
        std::size_t want = sizeof buffer - 1;
        // The read is cut to end exactly at the unplug limit: with a limit of 100 and 90 bytes
        // received, at most 10 are taken.
        if (options_.unplugAfterBytes) {
            want = static_cast<std::size_t>(
                std::min<std::uint64_t>(want, *options_.unplugAfterBytes - received_));
        }
        const ssize_t got = read(end_.fd, buffer, want + lead);
        if (got <= 0) {
            // A pty master's read fails with EIO once no one has the slave open. Other failures
            // and a count of 0 just mean that there is nothing more to read now.
            if (got < 0 && errno == EIO) {
                endSession();
            }
            return;
        }
        if (lead > 0 && buffer[0] != TIOCPKT_DATA) {
            lineNews(buffer[0]);
            continue;
        }
        const auto size = static_cast<std::size_t>(got) - lead;
        const std::uint8_t *data = buffer + lead;
        received_ += size;
        hostSpoke_ = true;
        record(recordHost_, data, size);
        // While it is undecided whose bytes are on the line, new ones join those held, so that
        // they reach the decoder in order.
        if (past_.active()) {
            const Clock::time_point now = Clock::now();
            past_.add(data, size, now);
            settlePast(now);
        } else {
            feedHost(data, size, false);
        }
        changed_.notify_all();
        // Checked after the bytes are handled: a request they complete is still recorded and
        // carried out, but its answer is in the queue and never leaves.
        if (options_.unplugAfterBytes && received_ >= *options_.unplugAfterBytes) {
            unplug();
            return;
        }
    }
}

// A flush of the line from the host's end: a host opened the port (every link begins by
// emptying it). After the host of this link has spoken, that is another host, though the device
// never saw the last one close (it was frozen, say): the link starts afresh, the request being
// read will not be completed, and what was queued was for the old link. Before, it is this
// link's own start, or the device's own flush after the last host left, and changes nothing.
void Engine::lineNews(std::uint8_t news) {
    if ((news & (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE)) == 0 || !linked_ || !hostSpoke_) {
        return;
    }
    if (decoder_.midRequest() && options_.log != nullptr) {
        std::fprintf(options_.log, "tarn-devsim: the host emptied the line: a new link, the "
                                   "request under way is dropped\n");
        std::fflush(options_.log);
    }
    // This order matters: startSession may queue a huge console header, which forgetHost would
    // clear again. linked_ stays true throughout, so waitForUnlink does not notice the change of
    // host.
    forgetHost();
    startSession();
    // Bytes still waiting may be the last host's or the new one's; past_ holds that many back
    // until it reaches a verdict.
    int held = 0;
    if (ioctl(end_.fd, FIONREAD, &held) == 0 && held > 0) {
        past_.begin(static_cast<std::size_t>(held), Clock::now());
    }
}

void Engine::settlePast(Clock::time_point now) {
    const LinePast::Verdict verdict = past_.settle(decoder_, now);
    if (verdict == LinePast::Verdict::wait) {
        return;
    }
    const std::size_t held = past_.held();
    const std::vector<std::uint8_t> left = past_.end(verdict);
    if (verdict == LinePast::Verdict::drop && options_.log != nullptr) {
        std::fprintf(options_.log,
                     "tarn-devsim: %zu bytes the last host left on the line are "
                     "dropped\n",
                     held);
        std::fflush(options_.log);
    }
    feedHost(left.data(), left.size(), verdict == LinePast::Verdict::keep);
}

// With `oneInFlight`, the bytes follow a new link's news: of the requests they complete, those
// another followed were the last host's.
void Engine::feedHost(const std::uint8_t *data, std::size_t size, bool oneInFlight) {
    // The whole batch is decoded before any request is handled, because keepLastInFlight can only
    // tell which requests were followed by another once it has them all.
    std::vector<HostRequest> done;
    logStep(decoder_.feed(data, size, done));
    if (oneInFlight) {
        keepLastInFlight(decoder_, done);
    }
    for (HostRequest &request : done) {
        handle(request);
    }
}

void Engine::logStep(RequestDecoder::Step step) const {
    if (step == RequestDecoder::Step::inStep || options_.log == nullptr) {
        return;
    }
    std::fprintf(options_.log, "%s",
                 step == RequestDecoder::Step::lost
                     ? "tarn-devsim: the host's bytes are out of step: looking for the next "
                       "request\n"
                     : "tarn-devsim: a request numbered out of turn: a new host\n");
    std::fflush(options_.log);
}

void Engine::sendDue(Clock::time_point now) {
    settleSilence();
    if (silent_) {
        return;
    }
    if (now >= nextKeepalive_) {
        // While a huge console text is under way, a single '.' replaces each keepalive and counts
        // the length down: a length of 3 gives three dots, then keepalives return.
        if (trickleLeft_ && *trickleLeft_ > 0) {
            out_.push_back('.');
            --*trickleLeft_;
        } else {
            const std::vector<std::uint8_t> keepalive = frameHeader(0, MSG_KEEPALIVE);
            out_.insert(out_.end(), keepalive.begin(), keepalive.end());
        }
        // The generator is seeded from the options, so a run with the same seed and the same calls
        // draws the same bytes.
        for (std::size_t index = 0; index < options_.garbagePerKeepalive; ++index) {
            out_.push_back(static_cast<std::uint8_t>(random_()));
        }
        // Counted from now and not from the missed due time, so a thread that wakes late sends one
        // keepalive instead of a burst.
        nextKeepalive_ = now + options_.keepaliveInterval;
    }
    while (!scheduled_.empty() && scheduled_.begin()->first <= now) {
        const std::vector<std::uint8_t> &bytes = scheduled_.begin()->second.bytes;
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        scheduled_.erase(scheduled_.begin());
    }
    // The loop may just have moved the last queued frame. The bytes in out_ still leave, since
    // flushOut does not look at silent_.
    settleSilence();
}

// Falling silent after N answers: what is already queued goes out first.
void Engine::settleSilence() {
    // Waits for everything scheduled, including delayed answers and an application's later console
    // lines.
    if (silencing_ && scheduled_.empty()) {
        silencing_ = false;
        silent_ = true;
    }
}

void Engine::flushOut() {
    while (!out_.empty() && end_.fd >= 0) {
        const ssize_t sent = write(end_.fd, out_.data(), out_.size());
        if (sent <= 0) {
            if (sent < 0 && errno == EIO) {
                endSession();
            }
            return; // full: poll waits until the host reads
        }
        const auto size = static_cast<std::size_t>(sent);
        record(recordDevice_, out_.data(), size);
        // A write may take only part of the bytes; the rest stays at the front, and pollOnce then
        // asks for POLLOUT.
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(size));
        if (out_.empty()) {
            changed_.notify_all(); // for waitForQueueSent
        }
    }
}

void Engine::unplug() {
    // The pty's number is free again once its last end closes, and a pty made meanwhile would
    // take it and answer on the path the host still knows: a slave held until the device stops
    // keeps it taken, while the master's close hangs the host's end up all the same.
    if (end_.pty) {
        // Opened before the master is closed, as the slave's path cannot be opened afterwards.
        heldSlave_ = open(end_.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    close(end_.fd);
    end_.fd = -1;
    unplugged_ = true;
    linked_ = false;
    changed_.notify_all();
}

void Engine::record(std::FILE *file, const std::uint8_t *data, std::size_t size) {
    if (file != nullptr) {
        std::fwrite(data, 1, size, file);
        // Flushed after each piece so that hostBytes can read the file while the device runs.
        std::fflush(file);
    }
}

// --- requests ------------------------------------------------------------------------------

void Engine::logRequest(const HostRequest &request, const char *outcome) const {
    if (options_.log == nullptr) {
        return;
    }
    static constexpr const char *NAMES[] = {"install", "uninstall", "launch", "kill"};
    const bool knownType = isRequestType(request.type);
    // The index works because the request types are numbered in a row from MSG_INSTALL in the
    // order of NAMES; a type added between them needs its name here.
    std::string what =
        knownType ? NAMES[request.type - MSG_INSTALL] : "type " + std::to_string(request.type);
    if (!request.appName.empty()) {
        what += " \"" + request.appName + "\"";
    }
    if (request.type == MSG_INSTALL) {
        what += " (" + std::to_string(request.packageSize) + " bytes)";
    }
    if (request.type == MSG_LAUNCH) {
        what += " options " + std::to_string(request.launchOption1) + " " +
                std::to_string(request.launchOption2) + " keepLink " +
                std::to_string(request.keepLink) + " arguments \"" + request.arguments + "\"";
    }
    std::fprintf(options_.log, "tarn-devsim: request %u %s: %s\n",
                 static_cast<unsigned>(request.sequence), what.c_str(), outcome);
    std::fflush(options_.log);
}

void Engine::handle(HostRequest &request) {
    const bool atHeader = options_.answerKillsAtHeader && request.type == MSG_KILL;
    // A kill announced by its header is answered but not recorded; when the whole request follows
    // it is recorded and, with answerKillsAtHeader, not answered again.
    if (!request.headerOnly) {
        // Kept without the package: its size and CRC-32 say what came.
        std::vector<std::uint8_t> package = std::move(request.package);
        // A moved-from vector may hold anything, so it is cleared to make sure the record has no
        // package.
        request.package.clear();
        requests_.push_back(request);
        request.package = std::move(package);
        if (atHeader) {
            return; // answered when its header came
        }
    }
    // Checked after the recording, so waitForRequests also counts requests that get no answer.
    // While silencing_ is set, the queue still drains but new requests are already ignored.
    if (silent_ || silencing_) {
        logRequest(request, "not answered"); // a frozen device answers nothing
        return;
    }
    ++answered_;
    Clock::time_point answerAt = Clock::now();
    if (const auto delay = options_.delays.find(request.type); delay != options_.delays.end()) {
        answerAt += delay->second;
    }
    // Decoys share the response's due time and go in first; frames due at the same moment leave in
    // the order they were queued.
    for (const std::uint32_t type : options_.decoyTypes) {
        if (type == request.type) {
            continue; // a decoy is a response of the wrong type
        }
        scheduled_.emplace(answerAt, Scheduled{frameHeader(DECOY_RESULT | type, type), false});
    }
    // Queued before the work, so output the work schedules for the same moment follows it.
    const auto response = scheduled_.emplace(answerAt, Scheduled{});
    std::uint32_t result = 0;
    // A forced error skips the work, so nothing is installed, launched or killed. A forced
    // DEVSIM_OK does not: the request is carried out and can still fail.
    if (const auto forced = options_.results.find(request.type);
        forced != options_.results.end() && forced->second != DEVSIM_OK) {
        result = forced->second;
    } else {
        result = carryOut(request, answerAt);
    }
    // Fills the entry queued above. It is still there because stopApp removes application output
    // only.
    response->second.bytes = frameHeader(result, options_.responseType.value_or(request.type));
    for (const std::uint32_t type : options_.strayTypes) {
        if (type != request.type) { // sent with the response, after it
            scheduled_.emplace(answerAt, Scheduled{frameHeader(STRAY_RESULT | type, type), false});
        }
    }
    if (options_.log != nullptr) {
        char answer[48];
        std::snprintf(answer, sizeof answer, "answer 0x%08X (type %u)",
                      static_cast<unsigned>(result),
                      static_cast<unsigned>(options_.responseType.value_or(request.type)));
        const auto delay =
            std::chrono::duration_cast<Milliseconds>(answerAt - Clock::now()).count();
        logRequest(request,
                   (std::string(answer) + (delay > 0 ? " in " + std::to_string(delay) + " ms" : ""))
                       .c_str());
    }
    // With a limit of 2, the second answer sets silencing_ and the third request goes unanswered.
    if (options_.silentAfterRequests && answered_ >= *options_.silentAfterRequests) {
        silencing_ = true;
    }
}

std::uint32_t Engine::carryOut(const HostRequest &request, Clock::time_point answerAt) {
    if (!request.wellFormed || (request.type != MSG_KILL && request.appName.empty())) {
        return DEVSIM_ERR_BAD_REQUEST;
    }
    switch (request.type) {
    case MSG_INSTALL:
        return install(request);
    case MSG_UNINSTALL:
        return uninstall(request.appName);
    case MSG_LAUNCH:
        return launch(request, answerAt);
    default:
        return kill();
    }
}

std::uint32_t Engine::install(const HostRequest &request) {
    if (request.packageDropped) {
        return DEVSIM_ERR_BAD_PACKAGE;
    }
    std::optional<std::vector<PackageEntry>> entries = readPackage(request.package);
    if (!entries) {
        return DEVSIM_ERR_BAD_PACKAGE;
    }
    // Reached only once the new package has been read, so a bad one leaves the installed version
    // in place and running.
    if (running_ == request.appName) {
        stopApp();
    }
    apps_[request.appName] = InstalledApp{std::move(*entries)};
    return DEVSIM_OK;
}

std::uint32_t Engine::uninstall(const std::string &name) {
    if (apps_.erase(name) == 0) {
        return DEVSIM_ERR_NO_SUCH_APP;
    }
    if (running_ == name) {
        stopApp();
    }
    return DEVSIM_OK;
}

std::uint32_t Engine::launch(const HostRequest &request, Clock::time_point answerAt) {
    const auto app = apps_.find(request.appName);
    // An unknown name is refused before stopApp, so the running application carries on.
    if (app == apps_.end()) {
        return DEVSIM_ERR_NO_SUCH_APP;
    }
    stopApp(); // one application runs at a time: a launch replaces the running one
    running_ = request.appName;
    const auto &entries = app->second.entries;
    const auto script = std::find_if(entries.begin(), entries.end(), [](const PackageEntry &e) {
        return e.name == CONSOLE_SCRIPT;
    });
    const std::vector<std::string> lines =
        script == entries.end() ? std::vector{greeting(request)} : scriptLines(script->data);
    // Lines are timed from the answer and not from now, so a delayed answer still comes first: at
    // an interval of 10 ms, three lines follow it after 10, 20 and 30 ms. The application counts
    // as running after its last line, until it is killed, removed or replaced.
    Clock::time_point when = answerAt;
    for (const std::string &line : lines) {
        when += options_.lineInterval;
        queueConsole(line, when, true);
    }
    return DEVSIM_OK;
}

std::uint32_t Engine::kill() {
    if (!running_) {
        return DEVSIM_ERR_NOT_RUNNING;
    }
    stopApp();
    return DEVSIM_OK;
}

// Lines already moved to out_ still go out, and so does text from sendConsole, which is not marked
// as application output.
void Engine::stopApp() {
    running_.reset();
    std::erase_if(scheduled_, [](const auto &item) { return item.second.appOutput; });
}

void Engine::queueConsole(std::string_view text, Clock::time_point when, bool appOutput) {
    // The header carries the text's size in bytes, with no closing zero byte: "ab\n" is announced
    // as 3.
    Scheduled message{frameHeader(static_cast<std::uint32_t>(text.size()), MSG_CONSOLE_OUTPUT),
                      appOutput};
    message.bytes.insert(message.bytes.end(), text.begin(), text.end());
    scheduled_.emplace(when, std::move(message));
}

// --- faults and output on demand -------------------------------------------------------------

void Engine::wake() {
    // Each call adds one to the eventfd's counter and a read sets it back to zero, so several
    // wakes before the thread runs count as one.
    const std::uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) {
        // The counter is full, so the thread wakes anyway.
    }
}

// Takes effect at once, unlike the limit on answers: scheduled frames are held back and leave,
// overdue, when the silence is lifted. Lifting it also removes the limit, which would otherwise
// silence the device again at the next answer.
void Engine::setSilent(bool silent) {
    const std::lock_guard lock(mutex_);
    silent_ = silent;
    silencing_ = false;
    if (!silent) {
        options_.silentAfterRequests.reset();
        nextKeepalive_ = Clock::now();
    }
    wake();
}

void Engine::setSilentAfterRequests(std::optional<std::size_t> requests) {
    const std::lock_guard lock(mutex_);
    options_.silentAfterRequests.reset();
    silencing_ = requests == std::size_t{0};
    if (requests) {
        // Turned into a total, as handle() compares it with all answers so far: after 5 answers, a
        // request for 2 more sets 7. A silence already in force is not lifted.
        options_.silentAfterRequests = answered_ + *requests;
    }
    wake();
}

void Engine::setResult(std::uint32_t type, std::optional<std::uint32_t> result) {
    const std::lock_guard lock(mutex_);
    if (result) {
        options_.results[type] = *result;
    } else {
        options_.results.erase(type);
    }
}

// Applies from the next request on; answers already queued keep their time. No wake is needed,
// since the thread looks at it only when a request arrives.
void Engine::setDelay(std::uint32_t type, Milliseconds delay) {
    const std::lock_guard lock(mutex_);
    options_.delays[type] = delay;
}

void Engine::setResponseType(std::optional<std::uint32_t> type) {
    const std::lock_guard lock(mutex_);
    options_.responseType = type;
}

void Engine::setDecoyTypes(std::vector<std::uint32_t> types) {
    const std::lock_guard lock(mutex_);
    options_.decoyTypes = std::move(types);
}

void Engine::setStrayTypes(std::vector<std::uint32_t> types) {
    const std::lock_guard lock(mutex_);
    options_.strayTypes = std::move(types);
}

void Engine::setUnplugAfterBytes(std::optional<std::uint64_t> bytes) {
    const std::lock_guard lock(mutex_);
    options_.unplugAfterBytes.reset();
    if (bytes) {
        // Counted from the bytes received so far: after 300 bytes, a value of 50 sets the limit at
        // 350, the total that readHost checks.
        options_.unplugAfterBytes = received_ + *bytes;
    }
}

void Engine::sendConsole(std::string_view text) {
    const std::lock_guard lock(mutex_);
    // Not tied to an application, so a kill does not remove it. With no host linked it waits in
    // the queue for the next one.
    queueConsole(text, Clock::now(), false);
    wake();
}

void Engine::sendRaw(std::vector<std::uint8_t> bytes) {
    const std::lock_guard lock(mutex_);
    scheduled_.emplace(Clock::now(), Scheduled{std::move(bytes), false});
    wake();
}

void Engine::sendGarbage(std::size_t count) {
    const std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> bytes(count);
    std::generate(bytes.begin(), bytes.end(),
                  [this] { return static_cast<std::uint8_t>(random_()); });
    scheduled_.emplace(Clock::now(), Scheduled{std::move(bytes), false});
    wake();
}

void Engine::sendHugeConsole(std::uint32_t length) {
    const std::lock_guard lock(mutex_);
    sendHugeConsoleLocked(length);
    wake();
}

// The caller must hold mutex_; startSession runs with it held and could not lock it again. Only
// the header is queued, and sendDue supplies the text it announces.
void Engine::sendHugeConsoleLocked(std::uint32_t length) {
    scheduled_.emplace(Clock::now(), Scheduled{frameHeader(length, MSG_CONSOLE_OUTPUT), false});
    trickleLeft_ = length;
}

// --- what happened -------------------------------------------------------------------------

std::vector<std::uint8_t> Engine::hostBytes() const {
    // Reads the recording back from its file, so without a record path there is nothing to return
    // even if the host has written.
    if (options_.recordHostPath.empty()) {
        return {};
    }
    std::ifstream recorded(options_.recordHostPath, std::ios::binary);
    return {std::istreambuf_iterator<char>(recorded), {}};
}

std::vector<HostRequest> Engine::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

void Engine::clearObservations() {
    const std::lock_guard lock(mutex_);
    // Only the list is emptied. The byte and answer totals go on, as the limits for unplugging and
    // falling silent are measured against them.
    requests_.clear();
}

bool Engine::waitForRequests(std::size_t count, Milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Counts the requests since the last clearObservations, and returns at once if there are
    // enough already; false means the time ran out.
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool Engine::waitForLink(Milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return linked_; });
}

bool Engine::waitForUnlink(Milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return !linked_; });
}

bool Engine::waitForQueueSent(Milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Frames due after this moment are not waited for, so an application with lines still to come
    // does not hold the caller up. Sent means that the port took the bytes, not that the host has
    // read them.
    const Clock::time_point asked = Clock::now();
    return changed_.wait_for(lock, timeout, [&] {
        return out_.empty() && (scheduled_.empty() || scheduled_.begin()->first > asked);
    });
}

bool Engine::linked() const {
    const std::lock_guard lock(mutex_);
    return linked_;
}

bool Engine::unplugged() const {
    const std::lock_guard lock(mutex_);
    return unplugged_;
}

std::vector<std::string> Engine::installedApps() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto &[name, app] : apps_) {
        names.push_back(name);
    }
    return names;
}

std::optional<std::string> Engine::runningApp() const {
    const std::lock_guard lock(mutex_);
    return running_;
}

} // namespace tarn::devsim
