// tarn: the command-line host for tarn_device. The global options and the dispatch; each
// command's options and work are in the file named for its job (commands.cpp, devices.cpp,
// pack.cpp, doctor.cpp, codes.cpp, completion.cpp, help.cpp), which adds it to the command line.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "codes.h"
#include "command_line.h"
#include "commands.h"
#include "completion.h"
#include "devices.h"
#include "doctor.h"
#include "help.h"
#include "host.h"
#include "pack.h"
#include "pack_host.h"
#include "parsing.h"
#include "rack.h"
#include "report.h"
#include "result_codes.h"
#include "tarn_version.h"
#include "text.h"
#include "ui.h"

namespace {

using namespace tarn::cli;

// The commands that work on several devices at once; the others refuse -s twice and --all.
int runOnRack(const Cli &cli) {
    const std::string &name = cli.commandName;
    static const std::vector<std::string> RACK_COMMANDS{"install", "uninstall", "launch", "kill",
                                                        "run",     "console",   "wait",   "doctor"};
    if (std::find(RACK_COMMANDS.begin(), RACK_COMMANDS.end(), name) == RACK_COMMANDS.end()) {
        tell("tarn: " + name + " works without a device or on one: -s more than once and --all " +
             "are for " + joinArguments(RACK_COMMANDS));
        return EXIT_USAGE;
    }
    return rackCommand(cli.global, name, cli.packFolder());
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

// The first word that is not an option, skipping the values of the global options that take
// one; empty when there is none.
std::string commandWord(int argc, char **argv) {
    // A light scan made before the real parse. In `tarn -s 0 --json list`, -s skips the "0",
    // --json is passed over as an option, and "list" is returned.
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--") {
            // Words after "--" are arguments, not commands.
            return {};
        }
        // --wait takes the next word only if that is a valid number of seconds: `--wait 5 list`
        // skips the 5, while `--wait list` leaves "list" to be found as the command.
        bool waitValue = word == "--wait" && i + 1 < argc && parseSeconds(argv[i + 1], MAX_SECONDS);
        // A new global option that takes a separate value must be added here, or its value will be
        // taken for the command. The --serial=X form needs no skip, as it is one word starting
        // with "-".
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
    // argv is searched by hand because global.json cannot be relied on after a failed or skipped
    // parse. The search stops at "--", beyond which a --json belongs to the application.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) {
            // Callers add the "error" entry to the report first. The command name is empty because
            // none was accepted.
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
    // In the order the help lists them; help last, as it names every command before it.
    defineList(cli);
    defineWait(cli);
    definePack(cli);
    defineInstall(cli);
    defineUninstall(cli);
    defineLaunch(cli);
    defineKill(cli);
    defineConsole(cli);
    defineRun(cli);
    defineDoctor(cli);
    defineCodes(cli);
    defineCompletion(cli);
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
        status = rackRequested(cli.global) ? runOnRack(cli) : cli.chosen();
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
        // stopRequestStatus() is 0 when no stop was requested, so the first test keeps an ordinary
        // success out. After Ctrl-C a command that ends with 130 matches; one that failed for
        // another reason keeps its status and skips the call.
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
