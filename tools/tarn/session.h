// How a command opens its link: the device chosen (waited for with --wait), its requests run with
// a time limit and a stop request honoured, and the cleanup that follows whatever happened.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "devices.h"
#include "options.h"

namespace tarn::cli {

class ProgressReporter;

// How long a request may take when --timeout does not say: 30 s, and for an install one more
// second per 64 KiB of the package, since the device takes its time to receive and check it.
double defaultRequestSeconds(std::uint64_t packageBytes);
// A limit in seconds as the library's answer limit in milliseconds (0: none).
std::uint32_t answerLimitMs(double seconds);

// One command's use of the device: the link, what it launched and the temporary package, all
// cleaned up by finish() whatever happened on the way.
class Session {
public:
    explicit Session(const GlobalOptions &global) : global_(global) {}
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    int open();
    // Runs a request on the worker thread; EXIT_OK, the failure's status, or the stop's.
    // `packageBytes` scales an install's default time limit.
    int request(const std::string &what, const std::function<std::uint32_t()> &call,
                const std::string &requestName, ProgressReporter *progress = nullptr,
                std::uint64_t packageBytes = 0);
    void launching(const std::string &appName) { launched_ = appName; }
    void stopped() { launched_.clear(); }
    bool running() const { return !launched_.empty(); }
    const ListedDevice &device() const { return listing_.devices[chosen_]; }
    std::string temporaryPackage;
    // Removes the temporary package, if it still has a name, and forgets it.
    void removeTemporaryPackage();

    // After the link dropped: "the device was unplugged" when the system says it is gone, else
    // that it fell silent.
    std::string whyLinkDropped() const;

    // Kills what this command launched if it did not end well, closes the link, removes the
    // temporary package; returns the exit status, a stop request's if one came.
    int finish(int status);

private:
    int choose(std::chrono::steady_clock::time_point start);
    int connectFailed(std::uint32_t result);
    void stopLaunched();

    const GlobalOptions &global_;
    Listing listing_;
    std::size_t chosen_ = 0;
    std::string launched_;
};

} // namespace tarn::cli
