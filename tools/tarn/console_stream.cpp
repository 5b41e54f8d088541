/*
 * Runs the device console over an open session and turns the way it ended into messages and an
 * exit status. A ConsoleWriter writes to standard output and to the file that ConsoleCopy owns; it
 * only borrows that file, so the writer is closed first and the copy after it. A single stream
 * runs once through streamConsole and endStream. Following keeps one writer and one start time
 * while it opens a new session after each dropped link.
 */
#include "console_stream.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>

#include "console.h"
#include "failures.h"
#include "format.h"
#include "result_codes.h"
#include "text.h"
#include "ui.h"

namespace tarn::cli {

namespace {

Stamp stampOf(const ConsoleOptions &console) {
    return console.timestamp.empty()     ? Stamp::None
           : console.timestamp == "wall" ? Stamp::Wall
                                         : Stamp::Relative;
}

// Closes the writer and the copy after a stream that ended by `end`; says why it ended unless
// all went well, and returns the exit status.
int endStream(const Session &session, StreamEnd end, ConsoleWriter &writer, ConsoleCopy &copy) {
    writer.close();
    // Ends an unfinished last line, so that what follows starts on its own line; the copy does not
    // get this newline.
    if (!writer.atLineStart() && !writer.outFailed()) {
        writeOut(standardOutput(), "\n");
    }
    bool copyClosed = copy.close();
    // A stop request decides the status even when a write failed as well, but the copy is closed
    // by then.
    if (end == StreamEnd::Stopped) {
        return stopStatus();
    }
    if (writer.outFailed()) {
        tell("tarn: writing the console output to standard output failed (a closed pipe, a "
             "full disk)");
        return EXIT_OUTPUT_FAILED;
    }
    if (writer.copyFailed() || !copyClosed) {
        tell("tarn: writing " + printable(copy.path()) + " failed (is the disk full?)");
        return EXIT_OUTPUT_FAILED;
    }
    if (end == StreamEnd::LinkDropped) {
        tell("tarn: the link dropped: " + session.whyLinkDropped() + ".");
        return EXIT_LINK_LOST;
    }
    return EXIT_OK;
}

} // namespace

int ConsoleCopy::open(const std::string &path, bool append) {
    path_ = path;
    if (path.empty()) {
        return EXIT_OK;
    }
    std::error_code error;
    // With an error code this check does not throw; a path it cannot examine goes on to fopen,
    // whose errno names the reason.
    if (std::filesystem::is_directory(path, error)) {
        return unusable("cannot write " + printable(path) + ": it is a folder");
    }
    file_ = std::fopen(path.c_str(), append ? "ab" : "wb");
    if (file_ == nullptr) {
        return unusable("cannot write " + printable(path) + ": " + std::strerror(errno));
    }
    return EXIT_OK;
}

bool ConsoleCopy::close() {
    // No file counts as closed. Clearing the pointer makes a second call, such as the
    // destructor's, do nothing and return true.
    bool closed = file_ == nullptr || std::fclose(file_) == 0;
    file_ = nullptr;
    return closed;
}

int streamOverLink(const Session &session, const ConsoleOptions &console, ConsoleCopy &copy) {
    say(console.seconds > 0
            ? "console output for " + formatDuration(console.seconds) + " (Ctrl-C stops):"
            : "console output (Ctrl-C stops):");
    ConsoleWriter writer(standardOutput(), copy.file(), stampOf(console), ui().json);
    StreamEnd end = streamConsole(writer, std::chrono::steady_clock::now(), console.seconds);
    return endStream(session, end, writer, copy);
}

int followConsole(const GlobalOptions &global, const ConsoleOptions &console, ConsoleCopy &copy) {
    GlobalOptions waiting = global;
    waiting.waitSeconds = 0;
    // Writer and start time outlive the sessions: line state and relative stamps carry on across a
    // gap instead of starting again.
    ConsoleWriter writer(standardOutput(), copy.file(), stampOf(console), ui().json);
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> lost;
    for (;;) {
        Session session(waiting);
        int status = session.open();
        if (status != EXIT_OK) {
            writer.close();
            copy.close();
            return session.finish(status);
        }
        captureConsole(); // what the device sends from now on, the mark below coming first
        const ListedDevice &device = session.device();
        if (lost) {
            double gap =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - *lost).count();
            writer.mark("connected", "connected again to " + serialText(device) + " on " +
                                         printable(device.port) + " at " +
                                         wallClockText(std::chrono::system_clock::now()) +
                                         ", after " + secondsText(gap));
        } else {
            say("console output, following the device across unplugs (Ctrl-C stops):");
        }
        StreamEnd end = streamConsole(writer, start, 0);
        if (end != StreamEnd::LinkDropped) {
            return session.finish(endStream(session, end, writer, copy));
        }
        lost = std::chrono::steady_clock::now();
        std::string why = session.whyLinkDropped();
        writer.mark("link_lost", "link lost at " + wallClockText(std::chrono::system_clock::now()) +
                                     ": " + why + "; waiting for the device");
        tell("tarn: the link dropped: " + why + "; waiting for the device again");
        // Copied before the session is finished, so the choice below does not rest on what the
        // session still holds.
        std::string serial = device.serial;
        session.finish(EXIT_LINK_LOST);
        // A device the user named stays as given, and a serial once taken is kept; a device
        // without a serial leaves the choice open for the next round.
        if (waiting.device.empty() && !serial.empty()) {
            waiting.device = serial; // a replug must not switch to another device
        }
    }
}

} // namespace tarn::cli
