/*
 * Holds the process-wide message settings, output stream and broken-output flag, and turns stop
 * requests into exit statuses. A failed write to the chosen output sets the flag, and stopStatus()
 * weighs it together with signals and a closed pipe. Both waiting loops poll stopStatus(), so one
 * look covers every reason to stop. The settings and the stream pointer are plain variables: set
 * them before other threads read them.
 */
#include "ui.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "host.h"
#include "result_codes.h"
#include "tarn_device.h"

namespace tarn::cli {

namespace {
Ui settings;
// Nothing clears this, so once output has failed every later stopStatus() is nonzero.
std::atomic<bool> stdoutBroken{false};
std::FILE *ownOutput = nullptr;
using Clock = std::chrono::steady_clock;
constexpr auto WATCH_INTERVAL = std::chrono::milliseconds(20);
} // namespace

void setUi(const Ui &newSettings) {
    settings = newSettings;
}

const Ui &ui() {
    return settings;
}

void say(const std::string &line) {
    if (!settings.quiet) {
        tell(line);
    }
}

void tell(const std::string &line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void detail(const std::string &line) {
    if (settings.verbose) {
        tell(line);
    }
}

std::FILE *standardOutput() {
    return ownOutput != nullptr ? ownOutput : stdout;
}

void setStandardOutput(std::FILE *stream) {
    ownOutput = stream;
}

bool writeOut(std::FILE *stream, std::string_view text) {
    bool written =
        std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
    // A failure on another stream is only returned; it does not ask tarn to stop.
    if (!written && stream == standardOutput()) {
        stdoutBroken = true;
    }
    return written;
}

bool stdoutFailed() {
    return stdoutBroken;
}

int stopStatus() {
    // Checked first, so Ctrl-C together with a closed pipe gives 130, not EXIT_OUTPUT_FAILED.
    if (int status = stopRequestStatus(); status != 0) {
        return status;
    }
    if (stdoutBroken || pipeClosed(standardOutput())) {
        stdoutBroken = true;
        return EXIT_OUTPUT_FAILED;
    }
    return 0;
}

int stoppedStatus() {
    int status = stopStatus();
    // Several steps may end on the same stop (a wait, then the cleanup): it is said once.
    static std::atomic<bool> told{false};
    // The exchange runs only for a nonzero status, so a call made before any stop does not use up
    // the message.
    if (status == 0 || told.exchange(true)) {
        return status;
    }
    if (status == EXIT_INTERRUPTED) {
        tell("tarn: interrupted");
    } else if (status == EXIT_TERMINATED) {
        tell("tarn: stopped by a termination request");
    } else if (status == EXIT_OUTPUT_FAILED) {
        tell("tarn: standard output is closed or cannot be written");
    }
    return status;
}

std::uint32_t callLibrary(const std::function<std::uint32_t()> &call,
                          const std::function<void()> &tick, bool honourStops) {
    std::atomic<bool> done{false};
    std::uint32_t result = 0;
    std::thread worker([&] {
        result = call();
        done = true;
    });
    bool closed = false;
    while (!done) {
        std::this_thread::sleep_for(WATCH_INTERVAL);
        // Looks at done again after the sleep, to leave the link alone if the call has just ended;
        // closed keeps the disconnect to one.
        if (!closed && !done && honourStops && stopStatus() != 0) {
            nuboDevDisconnect();
            closed = true;
        }
        if (tick) {
            tick();
        }
    }
    worker.join();
    return result;
}

bool pause(double seconds) {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (stopStatus() != 0) {
            return false;
        }
        std::this_thread::sleep_for(WATCH_INTERVAL);
    }
    // A last look catches a stop that came during the final sleep, or when seconds is 0.
    return stopStatus() == 0;
}

} // namespace tarn::cli
