// Console output from the device: written as it arrives, one flush per message, optionally
// prefixed per line with the time since streaming began and copied to a file.
#pragma once

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>

namespace tarn::cli {

// "[   1.234] ": seconds since streaming began, fixed width so columns line up.
std::string timestampPrefix(double seconds);

class ConsoleWriter {
public:
    // `copy` may be null. Neither stream is owned.
    ConsoleWriter(std::FILE *out, std::FILE *copy, bool timestamps);

    // One console message; `seconds` is the time since streaming began. Called on the library's
    // receiver thread; safe against close() on the host's thread.
    void write(const char *bytes, std::size_t length, double seconds);

    // After this, write() drops what it is given. Flushes both streams.
    void close();

    // Whether the last byte written ended a line (true before anything was written).
    bool atLineStart() const;

private:
    void put(const char *bytes, std::size_t length);

    std::FILE *out_;
    std::FILE *copy_;
    bool timestamps_;
    bool atLineStart_ = true;
    bool closed_ = false;
    mutable std::mutex mutex_;
};

// Why streaming the console ended.
enum class StreamEnd { Interrupted, TimeUp, LinkDropped };

// Registers `writer` as the library's console callback, waits until Ctrl-C, `seconds` (when
// above 0) have passed, or the link drops, then removes the callback and closes the writer.
StreamEnd streamConsole(ConsoleWriter &writer, double seconds);

// Catches Ctrl-C (and SIGTERM) from here on, so streaming ends cleanly instead of the process.
void catchInterrupts();
bool interrupted();

} // namespace tarn::cli
