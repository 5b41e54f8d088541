/*
 * Walks a built CLI11 command tree and copies it into plain structs, then makes text from them.
 * commandsOf visits each subcommand and calls optionsOf for it, which passes every visible option
 * through optionInfo. The text side, synopsis, fullDescription and commandUsage, works on the
 * copies alone, so it needs no CLI11 object. Option names carry their dashes from the start, and
 * every option has at least one name, which commandUsage relies on.
 */
#include "definitions.h"

#include <CLI/CLI.hpp>

#include <algorithm>

namespace tarn::cli {

namespace {

// A check that the value is one of a set shows as "TEXT:{bash,zsh}" in the type's name.
std::vector<std::string> choicesIn(const std::string &typeName) {
    std::vector<std::string> choices;
    // For "TEXT:{bash,zsh}" open is 4 and close is 14, so the list is the 8 characters from
    // position 6. A type name without braces gives no choices.
    std::size_t open = typeName.find(":{");
    std::size_t close = typeName.rfind('}');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return choices;
    }
    std::string list = typeName.substr(open + 2, close - open - 2);
    // The end of the list stands in for a missing comma: "bash,zsh" is cut at 4 and 8, then start
    // becomes 9 and the loop ends.
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t comma = std::min(list.find(',', start), list.size());
        choices.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return choices;
}

std::vector<std::string> namesOf(const std::set<CLI::Option *> &options) {
    std::vector<std::string> names;
    names.reserve(options.size());
    for (const CLI::Option *option : options) {
        names.push_back(option->get_name());
    }
    // The set is ordered by pointer, which can differ from run to run; sorting by name keeps the
    // generated text the same.
    std::sort(names.begin(), names.end());
    return names;
}

OptionInfo optionInfo(const CLI::Option &option) {
    OptionInfo info;
    for (const std::string &name : option.get_snames()) {
        info.names.push_back("-" + name);
    }
    for (const std::string &name : option.get_lnames()) {
        info.names.push_back("--" + name);
    }
    info.positional = info.names.empty();
    if (info.positional) {
        info.names.push_back(option.get_name());
    }
    std::string typeName = option.get_type_name();
    // The value's name, without the checks CLI11 appends (":{32,64}").
    info.value =
        option.get_type_size() == 0 ? std::string() : typeName.substr(0, typeName.find(':'));
    info.choices = choicesIn(typeName);
    info.description = option.get_description();
    info.needs = namesOf(option.get_needs());
    info.excludes = namesOf(option.get_excludes());
    info.envname = option.get_envname();
    info.required = option.get_required();
    info.repeats = info.positional && option.get_items_expected_max() > 1;
    return info;
}

} // namespace

bool OptionInfo::attached() const {
    return value.starts_with("[");
}

std::string OptionInfo::synopsis() const {
    std::string text = joined(names, ", ");
    if (positional || value.empty()) {
        return text;
    }
    // An attached value brings its own "=", so "[=S]" joins directly as "--wait[=S]", while
    // "DEVICE" gets a space.
    return text + (attached() ? "" : " ") + value;
}

std::string OptionInfo::fullDescription() const {
    std::string text = description;
    // Searches the original description, not the growing text, so a name added by the first note
    // cannot hide one from the second.
    auto unsaid = [this](const std::vector<std::string> &others) {
        std::vector<std::string> left;
        std::copy_if(others.begin(), others.end(), std::back_inserter(left),
                     [this](const std::string &name) {
                         return description.find(name) == std::string::npos;
                     });
        return left;
    };
    if (std::vector<std::string> with = unsaid(needs); !with.empty()) {
        text += " (with " + joined(with, " and ") + " only)";
    }
    if (std::vector<std::string> without = unsaid(excludes); !without.empty()) {
        text += " (not with " + joined(without, " or ") + ")";
    }
    if (!envname.empty()) {
        text += " (also from " + envname + ")";
    }
    return text;
}

std::vector<OptionInfo> optionsOf(const CLI::App &app) {
    std::vector<OptionInfo> options;
    for (const CLI::Option *option : app.get_options()) {
        if (option->get_group().empty()) {
            continue; // what tarn passes to itself, not an option for people
        }
        options.push_back(optionInfo(*option));
    }
    return options;
}

std::vector<CommandInfo> commandsOf(const CLI::App &app) {
    std::vector<CommandInfo> commands;
    // The empty filter makes CLI11 return every defined subcommand; without an argument it would
    // return only those parsed.
    for (const CLI::App *sub : app.get_subcommands({})) {
        std::vector<std::string> names{sub->get_name()};
        names.insert(names.end(), sub->get_aliases().begin(), sub->get_aliases().end());
        commands.push_back({sub->get_name(), names, sub->get_description(), optionsOf(*sub)});
    }
    return commands;
}

std::string commandUsage(const std::string &program, const CommandInfo &command) {
    std::string usage = program + " " + command.name;
    bool options =
        std::any_of(command.options.begin(), command.options.end(), [](const OptionInfo &option) {
            // names.back() is the last long name when there is one, so a command with nothing but
            // --help shows no [OPTIONS].
            return !option.positional && option.names.back() != "--help";
        });
    if (options) {
        usage += " [OPTIONS]";
    }
    for (const OptionInfo &option : command.options) {
        if (option.positional) {
            // An optional positional that repeats, such as ARGS, becomes "[ARGS...]"; a required
            // single one stays "NAME".
            std::string word = option.names.front() + (option.repeats ? "..." : "");
            usage += " " + (option.required ? word : "[" + word + "]");
        }
    }
    return usage;
}

std::string joined(const std::vector<std::string> &items, const std::string &separator) {
    std::string text;
    for (const std::string &item : items) {
        text += (text.empty() ? "" : separator) + item;
    }
    return text;
}

} // namespace tarn::cli
