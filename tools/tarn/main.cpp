// tarn: the command-line host for tarn_device. The command line and its dispatch; each command's
// work is in the file named for its job (commands.cpp, pack.cpp, devices.cpp, doctor.cpp).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "commands.h"
#include "completion.h"
#include "definitions.h"
#include "devices.h"
#include "help.h"
#include "host.h"
#include "pack.h"
#include "pack_host.h"
#include "parsing.h"
#include "pe_image.h"
#include "rack.h"
#include "report.h"
#include "result_codes.h"
#include "tarn_version.h"
#include "text.h"
#include "ui.h"

namespace {

using namespace tarn::cli;

// No realistic wait or stream lasts longer; anything above is a typing error.
constexpr double MAX_SECONDS = 7 * 24 * 3600.0;

// --option1/--option2: 0 to 255, decimal or 0x hex.
void addOptionByte(CLI::App *command, const std::string &name, std::uint8_t &value,
                   const std::string &description) {
    command
        ->add_option_function<std::string>(
            name,
            [&value, name](const std::string &text) {
                std::optional<std::uint8_t> parsed = parseOptionByte(text);
                if (!parsed) {
                    throw CLI::ValidationError(name, "expects 0 to 255, got " + printable(text));
                }
                value = *parsed;
            },
            description)
        ->type_name("N");
}

// A number of seconds: decimal, finite, 0 to a week; `set` takes it.
CLI::Option *addSeconds(CLI::App *command, const std::string &name,
                        const std::function<void(double)> &set, const std::string &description) {
    return command
        ->add_option_function<std::string>(
            name,
            [set, name](const std::string &text) {
                std::optional<double> parsed = parseSeconds(text, MAX_SECONDS);
                if (!parsed) {
                    throw CLI::ValidationError(
                        name, "expects a number of seconds from 0 to 604800 (a week), got " +
                                  printable(text.substr(0, 40)) + (text.size() > 40 ? "..." : ""));
                }
                set(*parsed);
            },
            description)
        ->type_name("S");
}

CLI::Option *addSeconds(CLI::App *command, const std::string &name, double &value,
                        const std::string &description) {
    return addSeconds(
        command, name, [&value](double seconds) { value = seconds; }, description);
}

// --timeout S of the commands that send requests.
void addRequestTimeout(CLI::App *command, std::optional<double> &limit) {
    addSeconds(
        command, "--timeout", [&limit](double seconds) { limit = seconds; },
        "give up on a request the device has not answered after S seconds, closing the link "
        "(0: no limit; default 30, for an install 30 plus 1 per 64 KiB of the package)");
}

const CLI::Validator NON_EMPTY(
    [](const std::string &text) {
        return text.empty() ? std::string("must not be empty") : std::string();
    },
    "", "NON_EMPTY");

void addAppName(CLI::App *command, std::string &name, const std::string &description) {
    command->add_option("NAME", name, description)->required()->check(NON_EMPTY);
}

struct ConsoleFlags {
    CLI::Option *timestamp;
    CLI::Option *output;
    CLI::Option *append;
    CLI::Option *seconds;
};

ConsoleFlags addConsoleOptions(CLI::App *command, ConsoleOptions &console) {
    ConsoleFlags flags{
        command
            ->add_flag("--timestamp{relative}", console.timestamp,
                       "prefix each console line with the seconds since streaming began; "
                       "--timestamp=wall: with the local date and time (ISO 8601, milliseconds)")
            ->check(CLI::IsMember({"relative", "wall"}))
            ->type_name("[=wall]"),
        command->add_option("--output", console.outputFile, "also write the console output to FILE")
            ->type_name("FILE")
            ->check(NON_EMPTY),
        command->add_flag("--append", console.append,
                          "add to the --output file instead of replacing it"),
        addSeconds(command, "--seconds", console.seconds,
                   "stop streaming after S seconds (0 or left out: no limit)")};
    flags.append->needs(flags.output);
    return flags;
}

void addLaunchOptions(CLI::App *command, LaunchRequest &launch) {
    addOptionByte(command, "--option1", launch.option1, "first launch option byte (default 0)");
    addOptionByte(command, "--option2", launch.option2, "second launch option byte (default 0)");
    command->add_option("ARGS", launch.arguments,
                        "the application's arguments, after --; joined with spaces");
}

const char *EXIT_HELP = "Exit status: 0 ok, 1 library error, 2 device error, 3 usage or an "
                        "unusable file, 4 link lost, 5 no device, 6 doctor found a problem, 7 "
                        "output failed, 130 Ctrl-C, 143 SIGTERM (`tarn codes`).";

// What a command packs once for a rack of devices: nothing, but for `run`.
template <typename State> std::string packFolderOf(const State & /*state*/) {
    return {};
}

// The command line: its options land in `global` and in each command's own state, and parsing
// a command sets `chosen` to run it.
struct Cli {
    CLI::App app{"tarn: work with a tarn development device over its USB serial link"};
    GlobalOptions global;
    std::string waitText;
    std::function<int()> chosen;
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
            chosen = [this, name, state, work] {
                if (rackRequested(global)) {
                    return rack(name, packFolderOf(*state));
                }
                global.device = global.devices.empty() ? std::string() : global.devices.front();
                return work(global, *state);
            };
        });
        return sub;
    }
    int rack(const std::string &name, const std::string &packDir);
};

// The commands that work on several devices at once; the others refuse -s twice and --all.
int Cli::rack(const std::string &name, const std::string &packDir) {
    static const std::vector<std::string> RACK_COMMANDS{"install", "uninstall", "launch", "kill",
                                                        "run",     "console",   "wait",   "doctor"};
    if (std::find(RACK_COMMANDS.begin(), RACK_COMMANDS.end(), name) == RACK_COMMANDS.end()) {
        tell("tarn: " + name + " works without a device or on one: -s more than once and --all " +
             "are for " + joinArguments(RACK_COMMANDS));
        return EXIT_USAGE;
    }
    return rackCommand(global, name, packDir);
}

void defineGlobals(Cli &cli) {
    CLI::App &app = cli.app;
    // Before any command is added: the commands take the help flag and its layout from here.
    useOwnHelp(app, cli.program, EXIT_HELP);
    app.set_help_flag("-h,--help", "print this help and exit");
    // "/path" is a path, not a Windows-style "/option", on every build; subcommands inherit it.
    app.allow_windows_style_options(false);
    // The global options may also follow the command.
    app.fallthrough();
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("tarn ") + TARN_VERSION_STRING,
                         "print tarn's version and exit");
    app.add_option("-s,--serial", cli.global.devices,
                   "the device: its serial as `tarn list` shows it, its index there, or its "
                   "port (default: the only device listed); more than once: each of them at once")
        ->type_name("DEVICE")
        ->envname("TARN_SERIAL")
        ->check(NON_EMPTY);
    app.add_flag(
        "--all", cli.global.all,
        "every listed device at once (install, uninstall, launch, kill, run, console, "
        "wait, doctor): a worker each, lines tagged with the serial, a summary at the end");
    // What a rack gives each of its workers; no option for people, so left out of the help.
    app.add_option("--worker-report", cli.global.workerReport)->group("");
    app.add_option("--worker-package", cli.global.workerPackage)->group("");
    app.add_option("--root", cli.global.root,
                   "Linux: read devices from DIR/sys and open ports in DIR/dev, the tree "
                   "`tarn-devsim --sysfs-tree DIR` writes; TARN_DEVICE_ROOT=DIR does the same")
        ->type_name("DIR")
        ->check(NON_EMPTY);
    app.add_flag("--json", cli.global.json,
                 "print one JSON object (version 1) with the outcome on stdout");
    app.add_flag("-q,--quiet", cli.global.quiet, "print failures only: no progress or status");
    app.add_flag("-v,--verbose", cli.global.verbose, "also print each packed file and details");
    app.add_option("--wait", cli.waitText,
                   "wait up to S seconds for the device to be listed and its port to open, before "
                   "a command that needs it (--wait alone or --wait=0: no limit)")
        ->type_name("[=S]")
        ->expected(0, 1);
}

struct PackState {
    std::string sourceDir;
    std::string packagePath;
    bool force = false;
};
struct InstallState {
    std::string packagePath;
    std::string appName;
};
struct ListState {
    bool watch = false;
    bool longForm = false;
};
struct LaunchState {
    LaunchRequest launch;
    ConsoleOptions console;
    std::string sourceDir;
};
// `run` packs its folder once for the whole rack.
std::string packFolderOf(const LaunchState &state) {
    return state.sourceDir;
}
struct DoctorState {
    std::vector<std::string> dlls;
    int hostBits = processBits();
};

void defineDeviceCommands(Cli &cli) {
    auto list = std::make_shared<ListState>();
    CLI::App *listCmd =
        cli.command<ListState>("list", "list the attached devices", list,
                               [](const GlobalOptions &global, ListState &state) {
                                   return listCommand(global, state.watch, state.longForm);
                               });
    listCmd->alias("devices");
    listCmd->add_flag("--watch", list->watch,
                      "keep watching: a line (with --json an object) for each device that comes or "
                      "goes, until Ctrl-C");
    listCmd->add_flag("-l,--long", list->longForm,
                      "also show each device's 32-digit ID and how it is attached (USB, or USB/IP "
                      "and its remote)");

    auto timeout = std::make_shared<double>(0);
    CLI::App *wait = cli.command<double>(
        "wait", "wait until the device is listed and its port opens", timeout,
        [](const GlobalOptions &global, double &seconds) { return waitCommand(global, seconds); });
    addSeconds(wait, "--timeout", *timeout,
               "give up after S seconds, exit 5 (0 or left out: no limit)");

    auto pack = std::make_shared<PackState>();
    CLI::App *packCmd = cli.command<PackState>(
        "pack", "pack a folder into a package under Application/", pack,
        [](const GlobalOptions &global, PackState &state) {
            return packCommand(global, state.sourceDir, state.packagePath, state.force);
        });
    packCmd->add_option("DIR", pack->sourceDir, "the application folder")
        ->required()
        ->check(NON_EMPTY);
    packCmd->add_option("PKG", pack->packagePath, "the package file to write")
        ->required()
        ->check(NON_EMPTY);
    packCmd->add_flag("--force", pack->force,
                      "replace PKG even when it is a file but no ZIP package");

    auto install = std::make_shared<InstallState>();
    CLI::App *installCmd = cli.command<InstallState>(
        "install", "install a package on the device", install,
        [](const GlobalOptions &global, InstallState &state) {
            return installCommand(global, state.packagePath, state.appName);
        });
    installCmd->add_option("PKG", install->packagePath, "the package file")
        ->required()
        ->check(NON_EMPTY);
    addAppName(installCmd, install->appName, "the application's name on the device");
    addRequestTimeout(installCmd, cli.global.requestSeconds);

    auto uninstall = std::make_shared<std::string>();
    CLI::App *uninstallCmd =
        cli.command<std::string>("uninstall", "remove an application", uninstall,
                                 [](const GlobalOptions &global, std::string &name) {
                                     return uninstallCommand(global, name);
                                 });
    addAppName(uninstallCmd, *uninstall, "the application's name on the device");
    addRequestTimeout(uninstallCmd, cli.global.requestSeconds);

    auto launch = std::make_shared<LaunchState>();
    CLI::App *launchCmd =
        cli.command<LaunchState>("launch", "launch an installed application", launch,
                                 [](const GlobalOptions &global, LaunchState &state) {
                                     return launchCommand(global, state.launch, state.console);
                                 });
    addAppName(launchCmd, launch->launch.appName, "the application's name");
    addRequestTimeout(launchCmd, cli.global.requestSeconds);
    addLaunchOptions(launchCmd, launch->launch);
    CLI::Option *keepLink = launchCmd->add_flag(
        "--keep-link", launch->launch.keepLink,
        "keep the link and stream the console until Ctrl-C; the application runs on after "
        "tarn (--stop stops it)");
    launchCmd
        ->add_flag("--stop", launch->launch.stopAtEnd,
                   "with --keep-link: stop the application when streaming ends (Ctrl-C, "
                   "--seconds), as `run` does")
        ->needs(keepLink);
    ConsoleFlags flags = addConsoleOptions(launchCmd, launch->console);
    for (CLI::Option *option : {flags.timestamp, flags.output, flags.append, flags.seconds}) {
        option->needs(keepLink);
    }

    addRequestTimeout(
        cli.command<int>("kill", "stop the running application", std::make_shared<int>(0),
                         [](const GlobalOptions &global, int &) { return killCommand(global); }),
        cli.global.requestSeconds);

    auto console = std::make_shared<ConsoleOptions>();
    CLI::App *consoleCmd = cli.command<ConsoleOptions>(
        "console", "stream console output until Ctrl-C or the link drops", console,
        [](const GlobalOptions &global, ConsoleOptions &options) {
            return consoleCommand(global, options);
        });
    ConsoleFlags consoleFlags = addConsoleOptions(consoleCmd, *console);
    consoleCmd
        ->add_flag("--follow", console->follow,
                   "wait for the device, and after an unplug or when the link drops wait for it "
                   "again and stream on, marking each gap; ends only on Ctrl-C")
        ->excludes(consoleFlags.seconds);

    auto run = std::make_shared<LaunchState>();
    CLI::App *runCmd = cli.command<LaunchState>(
        "run",
        "pack, install and launch, then stream the console; the application is stopped when "
        "streaming ends (Ctrl-C, --seconds)",
        run, [](const GlobalOptions &global, LaunchState &state) {
            return runCommand(global, state.sourceDir, state.launch, state.console);
        });
    runCmd->add_option("DIR", run->sourceDir, "the application folder")
        ->required()
        ->check(NON_EMPTY);
    addAppName(runCmd, run->launch.appName, "the application's name on the device");
    addRequestTimeout(runCmd, cli.global.requestSeconds);
    addLaunchOptions(runCmd, run->launch);
    addConsoleOptions(runCmd, run->console);
}

void defineHelpCommands(Cli &cli) {
    auto doctor = std::make_shared<DoctorState>();
    CLI::App *doctorCmd = cli.command<DoctorState>(
        "doctor", "explain what stands between you and a working link", doctor,
        [&cli](const GlobalOptions &global, DoctorState &state) {
            return doctorCommand(global, state.dlls, state.hostBits, cli.programDir);
        });
    doctorCmd
        ->add_option("--dll", doctor->dlls,
                     "check that a host can load this library (a DLL, or the Linux .so)")
        ->type_name("FILE")
        ->check(NON_EMPTY);
    doctorCmd
        ->add_option("--host-bits", doctor->hostBits,
                     "the host's width: 32 or 64 (default: tarn's)")
        ->type_name("BITS")
        ->check(CLI::IsMember({32, 64}));

    auto markdown = std::make_shared<bool>(false);
    cli.command<bool>("codes", "list the result codes and exit statuses", markdown,
                      [](const GlobalOptions &global, bool &asMarkdown) {
                          return codesCommand(global, asMarkdown);
                      })
        ->add_flag("--markdown", *markdown, "as the README's Markdown tables");

    auto shell = std::make_shared<std::string>();
    cli.command<std::string>(
           "completion", "print a shell completion script: bash, zsh, fish or powershell", shell,
           [&cli](const GlobalOptions &global, std::string &which) {
               return printCompletion(cli.app, which, global.json);
           })
        ->add_option("SHELL", *shell,
                     "bash, zsh, fish, powershell, or markdown (the README's table)")
        ->required()
        ->check(CLI::IsMember({"bash", "zsh", "fish", "powershell", "markdown"}));
}

struct HelpState {
    std::string command;
    bool man = false;
};

int helpCommand(const Cli &cli, const HelpState &state);

// `tarn help [COMMAND]`, and the man page. Added last, so it knows every command.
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

// The first word that is not an option, skipping the values of the global options that take
// one; empty when there is none.
std::string commandWord(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--") {
            return {};
        }
        bool waitValue = word == "--wait" && i + 1 < argc && parseSeconds(argv[i + 1], MAX_SECONDS);
        if (word == "-s" || word == "--serial" || word == "--root" || waitValue) {
            ++i;
            continue;
        }
        if (!word.starts_with("-")) {
            return word;
        }
    }
    return {};
}

// Whether --wait has an empty value ("--wait=", or "--wait" and then ""): the parser takes that for
// --wait alone, a wait without limit, where an unset variable was meant to give the limit.
bool emptyWaitValue(int argc, char **argv) {
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--wait=") == 0 ||
            (std::strcmp(argv[i], "--wait") == 0 && i + 1 < argc && argv[i + 1][0] == '\0')) {
            return true;
        }
    }
    return false;
}

// "tarn: unknown command 'x'", with the closest command; false when the word is a command.
bool refuseUnknownCommand(const CLI::App &app, const std::string &word) {
    std::vector<std::string> names;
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

// EXIT_OK when nothing refuses the device tree; else says why and gives EXIT_USAGE.
int refuseDeviceTree(const std::string &refusal) {
    if (refusal.empty()) {
        return EXIT_OK;
    }
    tell("tarn: " + refusal);
    return EXIT_USAGE;
}

int applyGlobals(Cli &cli) {
    GlobalOptions &global = cli.global;
    if (CLI::Option *wait = cli.app.get_option("--wait"); wait->count() > 0) {
        std::optional<double> seconds = cli.waitText.empty()
                                            ? std::optional<double>(0)
                                            : parseSeconds(cli.waitText, MAX_SECONDS);
        if (!seconds) {
            tell("tarn: --wait: expects a number of seconds from 0 to 604800 (a week), got " +
                 printable(cli.waitText));
            return EXIT_USAGE;
        }
        global.waitSeconds = seconds;
    }
    setUi({global.json, global.quiet, global.verbose});
    if (global.root.empty()) {
        return refuseDeviceTree(useEnvironmentTree());
    }
    std::error_code error;
    if (!std::filesystem::is_directory(global.root, error)) {
        tell("tarn: --root " + printable(global.root) +
             ": no such folder (`tarn-devsim --sysfs-tree DIR` makes one)");
        return EXIT_USAGE;
    }
    return refuseDeviceTree(useDeviceTree(global.root));
}

// A bad command line: exit 3, and with --json anywhere on it the document that says so.
int usageStatus(int argc, char **argv) {
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) {
            writeOut(stdout, report().document("", EXIT_USAGE));
            break;
        }
    }
    return EXIT_USAGE;
}

int runTarn(int argc, char **argv) {
    Cli cli;
    cli.programDir = std::filesystem::path(argv[0]).parent_path();
    cli.program = programName(argv[0]);
    cli.app.failure_message([](const CLI::App *, const CLI::Error &error) {
        std::string what = error.what();
        if (what == "A subcommand is required") {
            what = "a command is required";
        }
        return "tarn: " + what + "\n  `tarn --help` describes the commands and options.\n";
    });
    setRackCommandLine(argc, argv);
    defineGlobals(cli);
    defineDeviceCommands(cli);
    defineHelpCommands(cli);
    defineHelp(cli);

    if (std::string word = commandWord(argc, argv);
        !word.empty() && refuseUnknownCommand(cli.app, word)) {
        report().add("error", "unknown command " + word);
        return usageStatus(argc, argv);
    }
    if (emptyWaitValue(argc, argv)) {
        tell(
            "tarn: --wait: must not be empty\n  `tarn --help` describes the commands and options.");
        report().add("error", "--wait: must not be empty");
        return usageStatus(argc, argv);
    }
    try {
        cli.app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        if (cli.app.exit(error) == 0) {
            return EXIT_OK; // --help, --version
        }
        report().add("error", error.what());
        return usageStatus(argc, argv);
    }
    if (cli.global.json) {
        // The library prints its diagnostics to stdout: they go to stderr, the document stays
        // one document.
        setStandardOutput(separateDocumentStream());
    }
    int status = applyGlobals(cli);
    if (status == EXIT_OK) {
        catchStopRequests();
        if (!cli.global.workerReport.empty()) {
            stopWhenInputCloses();
        }
        status = cli.chosen();
    }
    if (!cli.global.workerReport.empty() &&
        !writeWorkerReport(cli.global.workerReport, cli.commandName, status) && status == EXIT_OK) {
        status = EXIT_OUTPUT_FAILED;
    }
    if (cli.global.json &&
        !writeOut(standardOutput(), report().document(cli.commandName, status)) &&
        status == EXIT_OK) {
        status = EXIT_OUTPUT_FAILED;
    }
    if (stdoutFailed() && status == EXIT_OK) {
        status = EXIT_OUTPUT_FAILED;
    }
    return status;
}

} // namespace

int main(int argc, char **argv) {
    try {
        int status = runTarn(argc, argv);
        if (status != 0 && status == stopRequestStatus()) {
            endByStopSignal();
        }
        return status;
    } catch (const std::exception &error) {
        // Out of memory or a file system error from a helper; the library itself never throws.
        std::fprintf(stderr, "tarn: %s\n", error.what());
        return EXIT_LIBRARY_ERROR;
    }
}
