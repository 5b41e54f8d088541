/*
 * Builds the option kinds that several commands share and answers a mistyped command name. Bad
 * values are refused during parsing, by a validator's message or a thrown CLI::ValidationError, so
 * a command runs only with values that passed.
 */
#include "command_line.h"

#include <optional>
#include <vector>

#include "parsing.h"
#include "text.h"
#include "ui.h"

namespace tarn::cli {

// CLI11 takes an empty string from a validator as acceptance and any other text as the error to
// show.
const CLI::Validator NON_EMPTY(
    [](const std::string &text) {
        return text.empty() ? std::string("must not be empty") : std::string();
    },
    "", "NON_EMPTY");

CLI::Option *addSeconds(CLI::App *command, const std::string &name,
                        const std::function<void(double)> &set, const std::string &description) {
    return command
        ->add_option_function<std::string>(
            name,
            [set, name](const std::string &text) {
                std::optional<double> parsed = parseSeconds(text, MAX_SECONDS);
                if (!parsed) {
                    // The echo stops after 40 characters: a 45-character value is shown as its
                    // first 40 and an ellipsis.
                    throw CLI::ValidationError(
                        name, "expects a number of seconds from 0 to 604800 (a week), got " +
                                  printable(text.substr(0, 40)) + (text.size() > 40 ? "..." : ""));
                }
                set(*parsed);
            },
            description)
        ->type_name("S");
}

// Keeps a reference to `value`, which must outlive the parsing.
CLI::Option *addSeconds(CLI::App *command, const std::string &name, double &value,
                        const std::string &description) {
    return addSeconds(
        command, name, [&value](double seconds) { value = seconds; }, description);
}

bool refuseUnknownCommand(const CLI::App &app, const std::string &word) {
    std::vector<std::string> names;
    // The empty filter makes CLI11 list every registered subcommand; without an argument it would
    // return just those parsed.
    for (const CLI::App *sub : app.get_subcommands({})) {
        if (sub->check_name(word)) {
            return false;
        }
        names.push_back(sub->get_name());
    }
    std::string near = closestMatch(word, names);
    tell("tarn: unknown command '" + printable(word) + "'" +
         (near.empty() ? "" : "; did you mean '" + near + "'?"));
    tell("  `tarn --help` lists the commands.");
    return true;
}

} // namespace tarn::cli
