// tarn's help and its man page, laid out here from the command line's definition (definitions.h)
// rather than by the parser: wrapped to the terminal (80 columns elsewhere), the program named as
// the user typed it; and `tarn help`, which prints them.
#pragma once

#include <cstddef>
#include <string>

namespace CLI {
class App;
}

namespace tarn::cli {

struct Cli;

// What every help ends with: the exit statuses.
extern const char *const EXIT_HELP;

// `tarn help [COMMAND]`, and the man page. Added last, so it knows every command.
void defineHelp(Cli &cli);

// The program's name for usage lines: argv[0]'s last component, without a Windows ".exe".
std::string programName(const char *argv0);

// The help of `command` (nullptr: of tarn itself) in lines of at most `width` columns. `footer`
// ends it (the exit statuses).
std::string helpText(const CLI::App &root, const CLI::App *command, const std::string &program,
                     std::size_t width, const std::string &footer);

// The man page (roff, section 1): every command with its options.
std::string manPage(const CLI::App &root, const std::string &version, const std::string &footer);

// Makes `root` and the commands added to it from now on print helpText for --help.
void useOwnHelp(CLI::App &root, const std::string &program, const std::string &footer);

// Where help is printed, as wide as the terminal; 80 columns when stdout is none.
std::size_t helpWidth();

} // namespace tarn::cli
