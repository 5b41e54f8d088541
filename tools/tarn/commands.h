// The tarn subcommands. Each returns the process exit status (result_codes.h). Status and
// progress go to stderr; listings, console output, tables and JSON to stdout.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "options.h"

namespace tarn::cli {

// The argument string the device receives for `arguments`.
std::string joinArguments(const std::vector<std::string> &arguments);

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
