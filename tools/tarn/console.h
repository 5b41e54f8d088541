// Console output from the device: written as it arrives, one flush per message, optionally
// prefixed per line with the time since streaming began or the wall clock, and copied to a file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>

namespace tarn::cli {

// "[   1.234] ": seconds since streaming began, fixed width so columns line up.
std::string timestampPrefix(double seconds);

// "2026-12-25T19:40:01.123+01:00": the local time in ISO 8601, with milliseconds and the offset
// from UTC, so lines from logs of different machines and days can be put in order.
std::string wallClockText(std::chrono::system_clock::time_point when);

// What starts each console line.
enum class Stamp { None, Relative, Wall };

class ConsoleWriter {
public:
    // `copy` may be null. Neither stream is owned. With `json` each message goes to `out` as one
    // JSON object on a line of its own ({"version": 1, "console": TEXT, "seconds": S}); the
    // copy still gets the bytes.
    ConsoleWriter(std::FILE *out, std::FILE *copy, Stamp stamp, bool json = false);

    // One console message; `seconds` is the time since streaming began, `when` the wall clock.
    // Called on the library's receiver thread; safe against close() on the host's thread.
    void write(const char *bytes, std::size_t length, double seconds,
               std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

    // A line of tarn's own in the stream, on a line of its own: "--- tarn: TEXT ---" (with
    // --json an object {"version": 1, "event": EVENT, "text": TEXT, "time": ISO 8601}). Marks
    // where `console --follow` lost the device and found it again.
    void mark(const std::string &event, const std::string &text);

    // After this, write() drops what it is given. Flushes both streams.
    void close();

    // Whether the last byte written ended a line (true before anything was written).
    bool atLineStart() const;

    // Whether a write or flush of `out` or of the copy failed; nothing more is written then.
    bool outFailed() const;
    bool copyFailed() const;

private:
    void put(const char *bytes, std::size_t length);
    // One JSON document and its newline on `out` alone (--json).
    void putJsonLine(const std::string &document);
    void flushBoth();

    std::FILE *out_;
    std::FILE *copy_;
    Stamp stamp_;
    bool json_;
    bool atLineStart_ = true;
    bool closed_ = false;
    bool outFailed_ = false;
    bool copyFailed_ = false;
    mutable std::mutex mutex_;
};

// Why streaming the console ended.
enum class StreamEnd { Stopped, TimeUp, LinkDropped, WriteFailed };

// Registers the console callback ahead of a launch that keeps the link, so that output the
// device sends right after its answer waits for streamConsole instead of being lost.
void captureConsole();

// Registers `writer` as the library's console callback (after what captureConsole kept), waits
// until a stop request (Ctrl-C, SIGTERM, a closed stdout), `seconds` (when above 0) have passed
// since `start`, the link drops or a write fails, then removes the callback. Relative time
// stamps count from `start`.
StreamEnd streamConsole(ConsoleWriter &writer, std::chrono::steady_clock::time_point start,
                        double seconds);

} // namespace tarn::cli
