// The tarn subcommands. Each returns the process exit status (result_codes.h). Status and
// progress go to stderr; listings, console output and tables to stdout.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarn::cli {

struct DeviceChoice {
    std::string serial; // -s: the listed serial (DeviceInfo name); empty picks the first device
};

struct ConsoleOptions {
    bool timestamps = false;
    std::string outputFile; // also write the console output here
    double seconds = 0;     // stop after this long; 0 streams until Ctrl-C or the link drops
};

struct LaunchRequest {
    std::string appName;
    std::uint8_t option1 = 0;
    std::uint8_t option2 = 0;
    bool keepLink = false;
    std::vector<std::string> arguments; // joined with single spaces into the argument string
};

// The argument string the device receives for `arguments`.
std::string joinArguments(const std::vector<std::string> &arguments);

int listCommand(bool json);
// Refuses (EXIT_USAGE) a DIR that is no folder, and without `force` a PKG that is a folder or a
// file that is neither empty nor a ZIP package.
int packCommand(const std::string &sourceDir, const std::string &packagePath, bool force);
int installCommand(const DeviceChoice &choice, const std::string &packagePath,
                   const std::string &appName);
int uninstallCommand(const DeviceChoice &choice, const std::string &appName);
int launchCommand(const DeviceChoice &choice, const LaunchRequest &launch,
                  const ConsoleOptions &console);
int killCommand(const DeviceChoice &choice);
int consoleCommand(const DeviceChoice &choice, const ConsoleOptions &console);
int runCommand(const DeviceChoice &choice, const std::string &sourceDir,
               const LaunchRequest &launch, const ConsoleOptions &console);
int doctorCommand(const DeviceChoice &choice, const std::vector<std::string> &dlls, int hostBits,
                  const std::filesystem::path &programDir);
int codesCommand(bool markdown);

} // namespace tarn::cli
