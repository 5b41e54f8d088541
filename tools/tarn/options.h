// The options commands take, as the command line gave them (main.cpp reads them; the commands,
// the session and the rack use them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarn::cli {

// What every command shares: the device to use and how to talk to the user.
struct GlobalOptions {
    // -s, or TARN_SERIAL: a serial as listed, a listing index (1 to 8) or a port name. Empty:
    // the only listed device.
    std::string device;
    // Every -s given; more than one, or --all (every listed device), makes a rack (rack.h).
    std::vector<std::string> devices;
    bool all = false;
    // Set by a rack for its workers: where a worker writes its outcome, and the package it
    // installs instead of packing (`run`, packed once for the whole rack).
    std::string workerReport;
    std::string workerPackage;
    std::string root;
    bool json = false;
    bool quiet = false;
    bool verbose = false;
    // --wait[=S]: wait up to S seconds for the device (0: without limit) before connecting.
    std::optional<double> waitSeconds;
    // --timeout S of a command that sends requests: how long each may wait for the device's
    // answer (0: without limit). Unset: defaultRequestSeconds.
    std::optional<double> requestSeconds;
};

struct ConsoleOptions {
    std::string timestamp;  // --timestamp[=relative|wall]: "" for none
    std::string outputFile; // also write the console output here
    bool append = false;    // add to outputFile instead of replacing it
    double seconds = 0;     // stop after this long; 0 streams until Ctrl-C or the link drops
    bool follow = false;    // `console --follow`: wait for the device again whenever it goes
};

struct LaunchRequest {
    std::string appName;
    std::uint8_t option1 = 0;
    std::uint8_t option2 = 0;
    bool keepLink = false;
    bool stopAtEnd = false; // with keepLink: stop the application when streaming ends, as `run`
    std::vector<std::string> arguments; // joined with single spaces into the argument string
};

} // namespace tarn::cli
