// Shell completion scripts and the README's table of commands and options, generated from the
// command line's own definition so they never drift from it.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace tarn::cli {

// Prints the script for `shell` (bash, zsh, powershell) or, for "markdown", the table of every
// command and option; with `json` it goes into the JSON document instead. Returns the exit
// status.
int printCompletion(const CLI::App &app, const std::string &shell, bool json);

} // namespace tarn::cli
