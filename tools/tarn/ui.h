// What every tarn command shares: its messages, its checked writes, and library calls that a
// stop request (Ctrl-C, SIGTERM, a closed stdout) can end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace tarn::cli {

struct Ui {
    bool json = false;
    bool quiet = false;
    bool verbose = false;
};
void setUi(const Ui &settings);
const Ui &ui();

// Status and progress on stderr; --quiet leaves them out.
void say(const std::string &line);
// Failures and warnings on stderr, whatever --quiet says.
void tell(const std::string &line);
// Only with --verbose.
void detail(const std::string &line);

// Where tarn's own output goes: stdout, or with --json the stream that keeps the original
// standard output for tarn alone (separateDocumentStream()).
std::FILE *standardOutput();
void setStandardOutput(std::FILE *stream);

// Writes all of `text` to `stream` and flushes it; false (and remembered) when that failed.
bool writeOut(std::FILE *stream, std::string_view text);
// Whether a write to stdout failed (a full disk, a closed pipe).
bool stdoutFailed();

// The exit status a stop asks for: 130 Ctrl-C, 143 termination, EXIT_OUTPUT_FAILED when stdout
// was closed; 0 while nothing asks tarn to stop.
int stopStatus();
// Says why tarn stops (the first time only) and returns stopStatus().
int stoppedStatus();

// Runs `call` (library calls) on a worker thread while this thread waits. On a stop request it
// disconnects (nuboDevDisconnect, the one call a host may make while another thread waits in a
// request), which ends a waiting request with LINK_LOST and cancels a blocked write, and then
// waits for the call to return. A time limit on a request is the library's answer limit
// (ext::setAnswerLimit). `tick` (a progress bar's, say) runs at each look while it waits. A
// cleanup after a stop passes `honourStops` false, so only its answer limit ends it.
std::uint32_t callLibrary(const std::function<std::uint32_t()> &call,
                          const std::function<void()> &tick = {}, bool honourStops = true);

// Sleeps up to `seconds`, returning early (false) on a stop request.
bool pause(double seconds);

} // namespace tarn::cli
