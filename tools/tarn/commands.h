// The commands that work on the device over a link: install, uninstall, launch, kill, console and
// run. Each defineX adds its command and options to the command line; the command returns the
// process exit status (result_codes.h). Status and progress go to stderr; console output and JSON
// to stdout.
#pragma once

#include <string>
#include <vector>

namespace tarn::cli {

struct Cli;

// The argument string the device receives for `arguments`.
std::string joinArguments(const std::vector<std::string> &arguments);

void defineInstall(Cli &cli);
void defineUninstall(Cli &cli);
void defineLaunch(Cli &cli);
void defineKill(Cli &cli);
void defineConsole(Cli &cli);
void defineRun(Cli &cli);

} // namespace tarn::cli
