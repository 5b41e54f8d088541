// The console streamed over a session's link: to stdout and the --output copy, once (launch
// --keep-link, console, run) or following the device across unplugs (console --follow).
#pragma once

#include <cstdio>
#include <string>

#include "options.h"
#include "session.h"

namespace tarn::cli {

// The --output file, opened before anything is sent so an unusable one costs nothing.
class ConsoleCopy {
public:
    ConsoleCopy() = default;
    ConsoleCopy(const ConsoleCopy &) = delete;
    ConsoleCopy &operator=(const ConsoleCopy &) = delete;
    ~ConsoleCopy() { close(); }

    // EXIT_OK, or EXIT_USAGE after saying why the file cannot be written. With `append` what
    // the file holds stays, and the output goes after it.
    int open(const std::string &path, bool append = false);
    std::FILE *file() const { return file_; }
    const std::string &path() const { return path_; }
    // False when closing lost data (a full disk).
    bool close();

private:
    std::string path_;
    std::FILE *file_ = nullptr;
};

// Streams the console as `console` asks into stdout and `copy`, until it ends (a stop request,
// --seconds, a failed write, the link dropped); returns the exit status.
int streamOverLink(const Session &session, const ConsoleOptions &console, ConsoleCopy &copy);

// `console --follow`: streams, and whenever the link drops marks the gap, waits for the device
// (the same serial) and streams on, until a stop request or a failed write.
int followConsole(const GlobalOptions &global, const ConsoleOptions &console, ConsoleCopy &copy);

} // namespace tarn::cli
