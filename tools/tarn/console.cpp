/*
 * Writes device console output to a stream and an optional copy, and runs the loop that waits for
 * streaming to end. A callback on the receiver thread hands each message to the active
 * ConsoleWriter, or queues it in `early` while there is none. streamConsole empties that queue
 * into its writer, publishes the writer and then polls for a reason to stop. One mutex in
 * ConsoleWriter guards its line state and failure flags. Call captureConsole first if messages
 * from before streamConsole are to be kept.
 */
#include "console.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/tarn_device_ext.h"
#include "json.h"
#include "tarn_device.h"
#include "ui.h"

namespace tarn::cli {

// Pads to eight characters so that stamps line up: 1.5 gives `[   1.500] `.
std::string timestampPrefix(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "[%8.3f] ", seconds);
    return text;
}

std::string wallClockText(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // Rounds down rather than towards zero, so the milliseconds stay within 0 to 999 even before
    // 1970.
    const auto whole = floor<seconds>(when);
    const auto millis = duration_cast<milliseconds>(when - whole).count();
    const std::time_t time = system_clock::to_time_t(whole);
    std::tm local{};
    std::tm utc{};
    {
        // localtime and gmtime share one buffer; the receiver and the main thread both stamp.
        static std::mutex lock;
        const std::lock_guard guard(lock);
        local = *std::localtime(&time);
        utc = *std::gmtime(&time);
    }
    // The UTC offset is the difference between the two broken-down times. Across New Year the day
    // numbers are far apart, so the year decides. Local 01:30 on January 1 against 23:30 UTC gives
    // days = 1 and 1440 - 22 * 60 = 120 minutes, printed as +02:00.
    int days = local.tm_year != utc.tm_year ? (local.tm_year > utc.tm_year ? 1 : -1)
                                            : local.tm_yday - utc.tm_yday;
    int offset = days * 24 * 60 + (local.tm_hour - utc.tm_hour) * 60 + local.tm_min - utc.tm_min;
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    char text[64];
    std::snprintf(text, sizeof text, "%s.%03d%c%02d:%02d", date, static_cast<int>(millis),
                  offset < 0 ? '-' : '+', std::abs(offset) / 60, std::abs(offset) % 60);
    return text;
}

ConsoleWriter::ConsoleWriter(std::FILE *out, std::FILE *copy, Stamp stamp, bool json)
    : out_(out), copy_(copy), stamp_(stamp), json_(json) {}

// The caller holds mutex_. Under JSON the raw bytes go only to the copy, and a short write stops
// further writes to that target.
void ConsoleWriter::put(const char *bytes, std::size_t length) {
    if (!json_ && !outFailed_ && std::fwrite(bytes, 1, length, out_) != length) {
        outFailed_ = true;
    }
    if (copy_ != nullptr && !copyFailed_ && std::fwrite(bytes, 1, length, copy_) != length) {
        copyFailed_ = true;
    }
}

void ConsoleWriter::flushBoth() {
    if (!outFailed_ && std::fflush(out_) != 0) {
        outFailed_ = true;
    }
    if (copy_ != nullptr && !copyFailed_ && std::fflush(copy_) != 0) {
        copyFailed_ = true;
    }
}

void ConsoleWriter::putJsonLine(const std::string &document) {
    const std::string line = document + "\n";
    if (std::fwrite(line.data(), 1, line.size(), out_) != line.size()) {
        outFailed_ = true;
    }
}

void ConsoleWriter::write(const char *bytes, std::size_t length, double seconds,
                          std::chrono::system_clock::time_point when) {
    std::lock_guard lock(mutex_);
    if (closed_ || outFailed_ || copyFailed_) {
        return;
    }
    if (json_) {
        putJsonLine(JsonObject()
                        .add("version", std::int64_t{JSON_VERSION})
                        .add("console", std::string(bytes, length))
                        .add("seconds", seconds)
                        .text());
    }
    if (stamp_ == Stamp::None) {
        put(bytes, length);
        if (length > 0) {
            // An empty message leaves the line state as it was.
            atLineStart_ = bytes[length - 1] == '\n';
        }
    } else {
        std::string prefix =
            stamp_ == Stamp::Relative ? timestampPrefix(seconds) : "[" + wallClockText(when) + "] ";
        std::size_t start = 0;
        // A prefix is written only at the start of a line, so a line split over two messages gets
        // one stamp. From a line start, `a\nb` gives two stamped pieces, and a following `c\n`
        // continues the second without a stamp.
        while (start < length) {
            if (atLineStart_) {
                put(prefix.data(), prefix.size());
            }
            const void *newline = std::memchr(bytes + start, '\n', length - start);
            std::size_t end =
                newline != nullptr
                    ? static_cast<std::size_t>(static_cast<const char *>(newline) - bytes) + 1
                    : length;
            put(bytes + start, end - start);
            atLineStart_ = newline != nullptr;
            start = end;
        }
    }
    flushBoth();
}

void ConsoleWriter::mark(const std::string &event, const std::string &text) {
    std::lock_guard lock(mutex_);
    if (closed_ || outFailed_ || copyFailed_) {
        return;
    }
    if (json_) {
        putJsonLine(JsonObject()
                        .add("version", std::int64_t{JSON_VERSION})
                        .add("event", event)
                        .add("text", text)
                        .add("time", wallClockText(std::chrono::system_clock::now()))
                        .text());
    }
    // Ends an unfinished console line first, so that the mark stands on its own line.
    std::string line = (atLineStart_ ? "" : "\n") + std::string("--- tarn: ") + text + " ---\n";
    put(line.data(), line.size());
    atLineStart_ = true;
    flushBoth();
}

void ConsoleWriter::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    flushBoth();
}

bool ConsoleWriter::atLineStart() const {
    std::lock_guard lock(mutex_);
    // JSON documents end with a newline, so `out_` is at a line start even when the copy is not.
    return atLineStart_ || json_;
}

bool ConsoleWriter::outFailed() const {
    std::lock_guard lock(mutex_);
    return outFailed_;
}

bool ConsoleWriter::copyFailed() const {
    std::lock_guard lock(mutex_);
    return copyFailed_;
}

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<ConsoleWriter *> activeWriter{nullptr};
// Not atomic: it is set before activeWriter is stored and read only after a non-null load.
Clock::time_point streamStart;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Messages that came before streaming began (after captureConsole), in order.
std::mutex earlyLock;
std::vector<std::string> early;

// Runs on the receiver thread. The library adds a zero byte after the payload, so the message
// is the text up to the first zero byte.
void TARN_DEVICE_CALLBACK onConsoleOutput(const char *text) {
    ConsoleWriter *writer = activeWriter.load();
    if (writer == nullptr) {
        const std::lock_guard<std::mutex> guard(earlyLock);
        // Looks again under the lock, because streamConsole may have emptied the queue in between,
        // and a message added after that would be left behind.
        writer = activeWriter.load();
        if (writer == nullptr) {
            early.emplace_back(text);
        }
    }
    if (writer != nullptr) {
        writer->write(text, std::strlen(text), secondsSince(streamStart));
    }
}

} // namespace

void captureConsole() {
    nuboDevSetConsoleWrite(onConsoleOutput);
}

StreamEnd streamConsole(ConsoleWriter &writer, Clock::time_point start, double seconds) {
    streamStart = start;
    {
        // Held until the writer is published, so a new message cannot overtake the queued ones.
        const std::lock_guard<std::mutex> guard(earlyLock);
        for (const std::string &text : early) {
            writer.write(text.data(), text.size(), 0.0);
        }
        early.clear();
        activeWriter.store(&writer);
    }
    nuboDevSetConsoleWrite(onConsoleOutput);
    StreamEnd end = StreamEnd::Stopped;
    for (;;) {
        if (stopStatus() != 0) {
            end = StreamEnd::Stopped;
            break;
        }
        if (writer.outFailed() || writer.copyFailed()) {
            end = StreamEnd::WriteFailed;
            break;
        }
        // Zero or a negative value means no time limit. Polling every 20 ms, the loop may run
        // slightly over.
        if (seconds > 0 && secondsSince(start) >= seconds) {
            end = StreamEnd::TimeUp;
            break;
        }
        if (!ext::linkIsOpen()) {
            end = StreamEnd::LinkDropped;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Returns once a callback still running has returned, so the writer may go after it.
    nuboDevSetConsoleWrite(nullptr);
    // Cleared only after the callback is removed; messages captured later are queued again.
    activeWriter.store(nullptr);
    return end;
}

} // namespace tarn::cli
