// The command line that every command file adds its own command to (defineX(Cli &) beside the
// command's code; main.cpp calls them in the order the help lists them), and the kinds of option
// that commands of several files take.
#pragma once

#include <CLI/CLI.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "options.h"

namespace tarn::cli {

// No realistic wait or stream lasts longer; anything above is a typing error.
inline constexpr double MAX_SECONDS = 7 * 24 * 3600.0;

// What a command packs once for a whole rack of devices: the folder its state names (`run`),
// else nothing.
template <typename State> std::string packFolderOf(const State &state) {
    if constexpr (requires { state.sourceDir; }) {
        return state.sourceDir;
    } else {
        return {};
    }
}

// The command line: its options land in `global` and in each command's own state, and parsing
// a command sets `chosen` to run it on one device and `packFolder` to what a rack packs for it.
struct Cli {
    CLI::App app{"tarn: work with a tarn development device over its USB serial link"};
    GlobalOptions global;
    std::string waitText;
    std::function<int()> chosen;
    std::function<std::string()> packFolder;
    std::string commandName;
    std::filesystem::path programDir;
    std::string program; // as the usage lines name it

    // Registers `command` to run `work` (with the state `state` owns) once parsing is done.
    template <typename State>
    CLI::App *command(const std::string &name, const std::string &description,
                      std::shared_ptr<State> state,
                      std::function<int(const GlobalOptions &, State &)> work) {
        CLI::App *sub = app.add_subcommand(name, description);
        sub->callback([this, name, state, work] {
            commandName = name;
            packFolder = [state] { return packFolderOf(*state); };
            chosen = [this, state, work] {
                global.device = global.devices.empty() ? std::string() : global.devices.front();
                return work(global, *state);
            };
        });
        return sub;
    }
};

// Refuses an empty value ("" from an unset variable).
extern const CLI::Validator NON_EMPTY;

// A number of seconds: decimal, finite, 0 to a week; `set` takes it.
CLI::Option *addSeconds(CLI::App *command, const std::string &name,
                        const std::function<void(double)> &set, const std::string &description);
CLI::Option *addSeconds(CLI::App *command, const std::string &name, double &value,
                        const std::string &description);

// "tarn: unknown command 'x'", with the closest command; false when the word is a command.
bool refuseUnknownCommand(const CLI::App &app, const std::string &word);

} // namespace tarn::cli
