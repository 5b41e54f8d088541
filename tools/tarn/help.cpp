#include "help.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "command_line.h"
#include "definitions.h"
#include "host.h"
#include "report.h"
#include "result_codes.h"
#include "tarn_version.h"
#include "ui.h"

namespace tarn::cli {

namespace {

// Off a terminal, and where a terminal does not say its width.
constexpr std::size_t USUAL_WIDTH = 80;
// Narrower than this nothing reads well; wrap as if it were this wide.
constexpr std::size_t NARROWEST = 20;
// A name column wider than this would leave too little for the text beside it.
constexpr std::size_t WIDEST_NAMES = 26;

const char *GLOBALS_TITLE = "Global options (before or after the command):";

std::vector<std::string> wordsOf(const std::string &text) {
    std::vector<std::string> words;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = std::min(text.find(' ', start), text.size());
        if (end > start) {
            words.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return words;
}

// `text` broken at spaces into lines that end by `width`, the first starting at column `at`
// (what is before it already written), the others indented to `indent`. A word longer than a
// line has it to itself.
std::string wrapped(const std::string &text, std::size_t at, std::size_t indent,
                    std::size_t width) {
    std::string out;
    std::size_t column = at;
    bool lineEmpty = true;
    for (const std::string &word : wordsOf(text)) {
        if (!lineEmpty && column + 1 + word.size() > width) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
            lineEmpty = true;
        }
        out += (lineEmpty ? "" : " ") + word;
        column += (lineEmpty ? 0 : 1) + word.size();
        lineEmpty = false;
    }
    return out + "\n";
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// Names in a column and their texts wrapped beside it; a name too long for the column has a
// line of its own.
std::string entryList(const Entries &entries, std::size_t width) {
    std::size_t names = 0;
    for (const auto &[name, text] : entries) {
        names = std::max(names, name.size());
    }
    const std::size_t column = std::min(std::min(names, WIDEST_NAMES) + 4, width / 2);
    std::string out;
    for (const auto &[name, text] : entries) {
        std::string line = "  " + name;
        if (line.size() + 2 > column) {
            out += line + "\n";
            line.clear();
        }
        line.resize(column, ' ');
        out += line + wrapped(text, column, column, width);
    }
    return out;
}

Entries optionEntries(const std::vector<OptionInfo> &options, bool positional) {
    Entries entries;
    for (const OptionInfo &option : options) {
        if (option.positional == positional) {
            entries.emplace_back(option.synopsis(), option.fullDescription());
        }
    }
    return entries;
}

// The command of `root` that `command` is.
CommandInfo infoOf(const CLI::App &root, const CLI::App &command) {
    for (CommandInfo &info : commandsOf(root)) {
        if (info.name == command.get_name()) {
            return info;
        }
    }
    return {command.get_name(), {command.get_name()}, command.get_description(), {}};
}

std::string section(const std::string &title, const Entries &entries, std::size_t width) {
    return entries.empty() ? std::string() : "\n" + title + "\n" + entryList(entries, width);
}

std::string mainHelp(const CLI::App &root, const std::string &program, std::size_t width) {
    Entries commands;
    for (const CommandInfo &command : commandsOf(root)) {
        commands.emplace_back(joined(command.names, ", "), command.description);
    }
    return wrapped(root.get_description(), 0, 0, width) + "\nUsage: " + program +
           " [OPTIONS] COMMAND [ARGS...]\n       " + program + " help [COMMAND]\n" +
           section("Commands:", commands, width) +
           section("Options (before or after the command):", optionEntries(optionsOf(root), false),
                   width);
}

std::string commandHelp(const CLI::App &root, const CLI::App &command, const std::string &program,
                        std::size_t width) {
    CommandInfo info = infoOf(root, command);
    std::vector<OptionInfo> globals = optionsOf(root);
    std::erase_if(globals, [](const OptionInfo &option) {
        return option.names.back() == "--help" || option.names.back() == "--version";
    });
    return wrapped(program + " " + joined(info.names, ", ") + ": " + info.description, 0, 2,
                   width) +
           "\nUsage: " + commandUsage(program, info) + "\n" +
           section("Arguments:", optionEntries(info.options, true), width) +
           section("Options:", optionEntries(info.options, false), width) +
           section(GLOBALS_TITLE, optionEntries(globals, false), width);
}

// Text for roff: backslashes and dashes kept as typed, no line taken for a request.
std::string roff(const std::string &text) {
    std::string out;
    for (char c : text) {
        out += c == '\\' ? std::string("\\e") : c == '-' ? std::string("\\-") : std::string(1, c);
    }
    return !out.empty() && (out.front() == '.' || out.front() == '\'') ? "\\&" + out : out;
}

std::string manOptions(const std::vector<OptionInfo> &options) {
    std::string out;
    for (const OptionInfo &option : options) {
        std::string names;
        for (const std::string &name : option.names) {
            names += (names.empty() ? "" : ", ") + ("\\fB" + roff(name) + "\\fR");
        }
        std::string value;
        if (!option.positional && !option.value.empty()) {
            value = (option.attached() ? "" : " ") + ("\\fI" + roff(option.value) + "\\fR");
        }
        out += ".TP\n";
        out += names + value + "\n" + roff(option.fullDescription()) + "\n";
    }
    return out;
}

class OwnHelp : public CLI::FormatterBase {
public:
    OwnHelp(const CLI::App &root, std::string program, std::string footer)
        : root_(root), program_(std::move(program)), footer_(std::move(footer)) {}
    std::string make_help(const CLI::App *app, std::string /*name*/,
                          CLI::AppFormatMode /*mode*/) const override {
        return helpText(root_, app == &root_ ? nullptr : app, program_, helpWidth(), footer_);
    }

private:
    const CLI::App &root_;
    std::string program_;
    std::string footer_;
};

struct HelpState {
    std::string command;
    bool man = false;
};

int helpCommand(const Cli &cli, const HelpState &state) {
    std::string text;
    if (state.man) {
        text = manPage(cli.app, std::string("tarn ") + TARN_VERSION_STRING, EXIT_HELP);
    } else if (state.command.empty()) {
        text = helpText(cli.app, nullptr, cli.program, helpWidth(), EXIT_HELP);
    } else {
        std::vector<const CLI::App *> subs = cli.app.get_subcommands({});
        auto named = std::find_if(subs.begin(), subs.end(), [&state](const CLI::App *sub) {
            return sub->check_name(state.command);
        });
        if (named == subs.end()) {
            refuseUnknownCommand(cli.app, state.command);
            report().add("error", "unknown command " + state.command);
            return EXIT_USAGE;
        }
        text = helpText(cli.app, *named, cli.program, helpWidth(), EXIT_HELP);
    }
    if (ui().json) {
        report().add("text", text);
        return EXIT_OK;
    }
    return writeOut(stdout, text) ? EXIT_OK : EXIT_OUTPUT_FAILED;
}

} // namespace

const char *const EXIT_HELP = "Exit status: 0 ok, 1 library error, 2 device error, 3 usage or an "
                              "unusable file, 4 link lost, 5 no device, 6 doctor found a problem, "
                              "7 output failed, 130 Ctrl-C, 143 SIGTERM (`tarn codes`).";

void defineHelp(Cli &cli) {
    std::vector<std::string> names;
    for (const CLI::App *sub : cli.app.get_subcommands({})) {
        names.push_back(sub->get_name());
        names.insert(names.end(), sub->get_aliases().begin(), sub->get_aliases().end());
    }
    names.emplace_back("help");
    auto help = std::make_shared<HelpState>();
    CLI::App *helpCmd = cli.command<HelpState>(
        "help", "describe tarn, or one of its commands", help,
        [&cli](const GlobalOptions &, HelpState &state) { return helpCommand(cli, state); });
    // The check's description lists the commands, so the completions offer them.
    helpCmd->add_option("COMMAND", help->command, "the command to describe (default: all of tarn)")
        ->check(CLI::Validator([](const std::string &) { return std::string(); },
                               "{" + joined(names, ",") + "}"));
    helpCmd->add_flag("--man", help->man,
                      "print the manual page (roff) instead, every command in it");
}

std::string programName(const char *argv0) {
    std::string path = argv0 == nullptr ? "" : argv0;
    std::string name = path.substr(path.find_last_of("/\\") + 1);
    std::string tail = name.size() >= 4 ? name.substr(name.size() - 4) : "";
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (tail == ".exe") {
        name.resize(name.size() - 4);
    }
    return name.empty() ? "tarn" : name;
}

std::string helpText(const CLI::App &root, const CLI::App *command, const std::string &program,
                     std::size_t width, const std::string &footer) {
    width = std::max(width, NARROWEST);
    std::string text = command == nullptr ? mainHelp(root, program, width)
                                          : commandHelp(root, *command, program, width);
    std::string after = command == nullptr ? "`" + program + " help COMMAND` describes a command."
                                           : "`" + program + " help` lists the commands.";
    return text + "\n" + wrapped(footer, 0, 0, width) + wrapped(after, 0, 0, width);
}

std::string manPage(const CLI::App &root, const std::string &version, const std::string &footer) {
    std::string description = root.get_description();
    if (std::size_t colon = description.find(": "); colon != std::string::npos) {
        description = description.substr(colon + 2);
    }
    std::string page = ".TH TARN 1 \"\" \"" + roff(version) +
                       "\" \"User Commands\"\n"
                       ".SH NAME\n"
                       "tarn \\- " +
                       roff(description) +
                       "\n"
                       ".SH SYNOPSIS\n"
                       ".B tarn\n"
                       "[\\fIOPTIONS\\fR] \\fICOMMAND\\fR [\\fIARGS\\fR...]\n"
                       ".SH OPTIONS\n"
                       "Each may come before or after the command.\n" +
                       manOptions(optionsOf(root)) + ".SH COMMANDS\n";
    std::string environment;
    for (const OptionInfo &option : optionsOf(root)) {
        if (!option.envname.empty()) {
            environment += ".TP\n.B " + roff(option.envname) + "\nwhat " +
                           roff(option.names.back()) + " gives, when it is not given\n";
        }
    }
    for (const CommandInfo &command : commandsOf(root)) {
        std::vector<OptionInfo> options = command.options;
        std::erase_if(options,
                      [](const OptionInfo &option) { return option.names.back() == "--help"; });
        page +=
            ".SS " + roff(commandUsage("tarn", command)) + "\n" + roff(command.description) +
            (command.names.size() > 1
                 ? " (also: " +
                       roff(joined({command.names.begin() + 1, command.names.end()}, ", ")) + ")"
                 : "") +
            "\n" + manOptions(options);
    }
    return page + ".SH ENVIRONMENT\n" + environment + ".SH EXIT STATUS\n" + roff(footer) + "\n";
}

void useOwnHelp(CLI::App &root, const std::string &program, const std::string &footer) {
    root.formatter(std::make_shared<OwnHelp>(root, program, footer));
}

std::size_t helpWidth() {
    if (!isTerminal(stdout)) {
        return USUAL_WIDTH;
    }
    int columns = terminalColumns(stdout);
    return columns > 0 ? static_cast<std::size_t>(columns) : USUAL_WIDTH;
}

} // namespace tarn::cli
