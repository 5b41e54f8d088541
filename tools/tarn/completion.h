// Shell completion scripts and the README's table of commands and options, generated from the
// command line's own definition so they never drift from it.
#pragma once

namespace tarn::cli {

struct Cli;

// `tarn completion SHELL` prints the script for SHELL (bash, zsh, fish, powershell) or, for
// "markdown", the table of every command and option; with --json it goes into the JSON document
// instead. Defined from the commands added before it, at the time it runs.
void defineCompletion(Cli &cli);

} // namespace tarn::cli
