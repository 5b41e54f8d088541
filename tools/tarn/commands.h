// The tarn subcommands. Each returns the process exit status (result_codes.h). Status and
// progress go to stderr; listings, console output, tables and JSON to stdout.
#pragma once

#include <cstdint>
#include <filesystem>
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

// How long a request may take when --timeout does not say: 30 s, and for an install one more
// second per 64 KiB of the package, since the device takes its time to receive and check it.
double defaultRequestSeconds(std::uint64_t packageBytes);
// A limit in seconds as the library's answer limit in milliseconds (0: none).
std::uint32_t answerLimitMs(double seconds);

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

// The argument string the device receives for `arguments`.
std::string joinArguments(const std::vector<std::string> &arguments);

// `longForm` adds the 32-digit ID and the transport columns to the table (the JSON always
// carries both).
int listCommand(const GlobalOptions &global, bool watch, bool longForm);
int waitCommand(const GlobalOptions &global, double timeoutSeconds);
// Refuses (EXIT_USAGE) a DIR that is no folder, and without `force` a PKG that is a folder or a
// file that is neither empty nor a ZIP package.
int packCommand(const GlobalOptions &global, const std::string &sourceDir,
                const std::string &packagePath, bool force);
int installCommand(const GlobalOptions &global, const std::string &packagePath,
                   const std::string &appName);
int uninstallCommand(const GlobalOptions &global, const std::string &appName);
int launchCommand(const GlobalOptions &global, const LaunchRequest &launch,
                  const ConsoleOptions &console);
int killCommand(const GlobalOptions &global);
int consoleCommand(const GlobalOptions &global, const ConsoleOptions &console);
int runCommand(const GlobalOptions &global, const std::string &sourceDir,
               const LaunchRequest &launch, const ConsoleOptions &console);
int doctorCommand(const GlobalOptions &global, const std::vector<std::string> &dlls, int hostBits,
                  const std::filesystem::path &programDir);
int codesCommand(const GlobalOptions &global, bool markdown);

} // namespace tarn::cli
