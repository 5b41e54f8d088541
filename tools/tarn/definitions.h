// The command line's own definition read back as plain data: the commands, their options and
// what each takes. The help, the man page, the shell completions and the README's table are all
// made from it, so none of them can drift from what tarn accepts.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace tarn::cli {

struct OptionInfo {
    std::vector<std::string> names; // "-s", "--serial"; a positional's name ("NAME")
    std::string value;              // the value's name ("FILE"); "[=S]" when only --opt=S gives
                                    // it; "" for a flag
    std::string description;
    std::vector<std::string> choices; // the only values it takes, from a check of its own
    std::vector<std::string> needs;   // the options it is of use with only
    std::vector<std::string> excludes;
    std::string envname; // the environment variable that gives it, if any
    bool positional = false;
    bool required = false;
    bool repeats = false; // a positional that takes the rest of the words

    // Whether the value is given only as --option=VALUE.
    bool attached() const;
    // As the user writes it: "-s, --serial DEVICE", "--wait[=S]", "NAME".
    std::string synopsis() const;
    // The description with what the option goes with, where the description does not say it.
    std::string fullDescription() const;
};

struct CommandInfo {
    std::string name;
    std::vector<std::string> names; // the name and its aliases
    std::string description;
    std::vector<OptionInfo> options;
};

// The options of `app` itself (for the main command: the global ones, with --help and --version).
std::vector<OptionInfo> optionsOf(const CLI::App &app);
std::vector<CommandInfo> commandsOf(const CLI::App &app);

// "tarn launch [OPTIONS] NAME [ARGS...]": the words a command takes.
std::string commandUsage(const std::string &program, const CommandInfo &command);

std::string joined(const std::vector<std::string> &items, const std::string &separator);

} // namespace tarn::cli
