/*
 * Carries out the commands that talk to a device and registers each on the command line. Parsing
 * fills a shared state object per command, and the callback given to Cli::command later hands that
 * state to the matching command function. Such a function checks its local files first, then opens
 * a Session, sends requests only while the status is still EXIT_OK, and passes the last status to
 * session.finish(). The first failure thus skips the remaining steps and becomes the status that
 * finish() gets. `run` chains the install, launch, stream and stop helpers over one Session.
 */
#include "commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include "command_line.h"
#include "console.h"
#include "console_stream.h"
#include "failures.h"
#include "host.h"
#include "pack.h"
#include "pack_host.h"
#include "parsing.h"
#include "progress.h"
#include "report.h"
#include "result_codes.h"
#include "session.h"
#include "tarn_device.h"
#include "text.h"
#include "ui.h"

namespace tarn::cli {

namespace fs = std::filesystem;

namespace {

// `readFrom` is where the package is opened; `packagePath`, its name for the user.
int installOverLink(Session &session, const std::string &packagePath, const std::string &appName,
                    const std::string &readFrom) {
    say("installing " + printableName(packagePath) + " as " + printable(appName) + " (" +
        fileSizeText(readFrom) + ")");
    ProgressReporter progress(stderr, progressStyle(), "install");
    // On failure file_size returns the largest uintmax_t value, so 0 is passed on in its place and
    // the install is still attempted.
    std::error_code error;
    std::uintmax_t size = fs::file_size(readFrom, error);
    int status = session.request(
        "installing " + printable(appName),
        [&] { return nuboDevInstall(0, readFrom.c_str(), appName.c_str()); }, "install", &progress,
        error ? 0 : size);
    // Recorded before the status is looked at, so a failed install also reports how far it got.
    report().add("bytes_sent", static_cast<std::int64_t>(progress.sent()));
    if (status == EXIT_OK) {
        say("installed " + printable(appName));
    }
    return status;
}

// Tells the session the application's name before the request goes out, so the name is known while
// the answer is still pending. The joined arguments are a local that outlives the request, since
// the lambda hands out a pointer into them.
int launchOverLink(Session &session, const LaunchRequest &launch) {
    std::string arguments = joinArguments(launch.arguments);
    session.launching(launch.appName);
    if (launch.keepLink) {
        captureConsole(); // the device may answer and send output at once
    }
    int status = session.request(
        "launching " + printable(launch.appName),
        [&] {
            return nuboDevLaunch(0, launch.appName.c_str(), launch.option1, launch.option2,
                                 launch.keepLink ? 1 : 0, arguments.c_str());
        },
        "launch");
    if (status == EXIT_OK) {
        say("launched " + printable(launch.appName) +
            (arguments.empty() ? "" : " " + printable(arguments)));
    }
    return status;
}

// After streaming ended well, stops what the command launched unless it was told to run on.
int stopAtEnd(Session &session, const std::string &appName, int status) {
    // A failed stream keeps its own status and sends no kill. The same early return serves a
    // launch that was told to run on, because launchCommand() then calls session.stopped() before
    // streaming.
    if (status != EXIT_OK || !session.running()) {
        return status;
    }
    say("stopping " + printable(appName));
    status = session.request(
        "stopping " + printable(appName), [] { return nuboDevKill(0); }, "kill");
    // Called whether or not the kill succeeded; a failed kill is reported through the status
    // alone.
    session.stopped();
    if (status == EXIT_OK) {
        say("stopped " + printable(appName));
    }
    return status;
}

// Refuses an unusable package before a Session exists, so a wrong path never costs a connection.
// The checks go from the name to existence, to file type, to a trial open, so that each failure
// gets its own message.
int checkPackageFile(const std::string &path) {
    if (int status = refuseLostNames({&path}); status != EXIT_OK) {
        return status;
    }
    std::error_code error;
    fs::file_status status = fs::status(hostPath(path), error);
    if (!fs::exists(status)) {
        return unusable("no package " + printableName(path) + ": the file does not exist");
    }
    if (!fs::is_regular_file(status)) {
        return unusable(printableName(path) + " is not a package file (a folder? `tarn pack` "
                                              "makes one)");
    }
    // Opened only to find out whether it can be read; the install opens the file again by its
    // path.
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return unusable("cannot read " + printableName(path) + ": " + std::strerror(errno));
    }
    std::fclose(file);
    return EXIT_OK;
}

int installCommand(const GlobalOptions &global, const std::string &packagePath,
                   const std::string &appName) {
    if (int status = checkPackageFile(packagePath); status != EXIT_OK) {
        return status;
    }
    Session session(global);
    int status = session.open();
    if (status == EXIT_OK) {
        // The path serves twice here, as the name shown and as the file read; only `run` passes
        // two that can differ.
        status = installOverLink(session, packagePath, appName, packagePath);
    }
    // Reached after a failed open() too, so the session gets to finish whatever the outcome.
    return session.finish(status);
}

int uninstallCommand(const GlobalOptions &global, const std::string &appName) {
    Session session(global);
    int status = session.open();
    if (status == EXIT_OK) {
        status = session.request(
            "uninstalling " + printable(appName),
            [&] { return nuboDevUninstall(0, appName.c_str()); }, "uninstall");
    }
    if (status == EXIT_OK) {
        say("uninstalled " + printable(appName));
    }
    return session.finish(status);
}

// Launches and, with keepLink, streams the console until it ends. The output file is opened before
// the session, so a file that cannot be written is refused before anything is launched.
int launchCommand(const GlobalOptions &global, const LaunchRequest &launch,
                  const ConsoleOptions &console) {
    ConsoleCopy copy;
    if (int status = copy.open(console.outputFile, console.append); status != EXIT_OK) {
        return status;
    }
    Session session(global);
    int status = session.open();
    if (status == EXIT_OK) {
        status = launchOverLink(session, launch);
    }
    if (status == EXIT_OK && launch.keepLink) {
        // Has to come before the streaming: stopAtEnd() asks session.running() afterwards, and
        // this call is what keeps it from sending a kill.
        if (!launch.stopAtEnd) {
            session.stopped(); // launched as asked: it runs on however the stream ends
        }
        // The stream is an argument of stopAtEnd(), so it runs to its end before the kill is
        // considered.
        status = stopAtEnd(session, launch.appName, streamOverLink(session, console, copy));
    }
    if (status == EXIT_OK) {
        // Launched as asked: the application runs on after tarn.
        session.stopped();
    }
    return session.finish(status);
}

// Takes no application name: the request stops whatever is running, also when another tarn process
// launched it.
int killCommand(const GlobalOptions &global) {
    Session session(global);
    int status = session.open();
    if (status == EXIT_OK) {
        status = session.request(
            "stopping the application", [] { return nuboDevKill(0); }, "kill");
    }
    if (status == EXIT_OK) {
        say("stopped the running application");
    }
    return session.finish(status);
}

int consoleCommand(const GlobalOptions &global, const ConsoleOptions &console) {
    ConsoleCopy copy;
    if (int status = copy.open(console.outputFile, console.append); status != EXIT_OK) {
        return status;
    }
    // Branches off before a Session is made here, since following waits for the device and
    // outlasts a dropped link, while the Session below serves a single stream.
    if (console.follow) {
        return followConsole(global, console, copy);
    }
    Session session(global);
    int status = session.open();
    if (status == EXIT_OK) {
        status = streamOverLink(session, console, copy);
    }
    return session.finish(status);
}

// Packs the folder, installs the package, launches it and streams until the end, then stops the
// application. Everything local, packing included, comes before session.open(), so a folder that
// does not pack leaves the device untouched. The Session is constructed earlier all the same,
// because it holds the temporary package's path.
int runCommand(const GlobalOptions &global, const std::string &sourceDir,
               const LaunchRequest &launch, const ConsoleOptions &console) {
    if (int status = refuseLostNames({&sourceDir}); status != EXIT_OK) {
        return status;
    }
    if (int status = checkSourceFolder(sourceDir, ""); status != EXIT_OK) {
        return status;
    }
    ConsoleCopy copy;
    if (int status = copy.open(console.outputFile, console.append); status != EXIT_OK) {
        return status;
    }
    Session session(global);
    int status = EXIT_OK;
    std::string shownName = global.workerPackage; // packed once by the rack, which removes it
    // With a package from the rack, temporaryPackage stays empty, so the unnaming and clean-up
    // below leave alone a file that other devices still need.
    if (shownName.empty()) {
        std::string why;
        session.temporaryPackage = createRunPackage(why);
        if (session.temporaryPackage.empty()) {
            tell("tarn: cannot create the temporary package: " + why);
            return EXIT_USAGE;
        }
        shownName = session.temporaryPackage;
        status = packInto(sourceDir, shownName);
    }
    // From here two names are kept: shownName for messages and readFrom for opening the file. They
    // differ once unnameFile() has succeeded.
    std::string readFrom = shownName;
    if (status == EXIT_OK && !session.temporaryPackage.empty()) {
        // Unnamed where the system allows: a run killed from here on leaves nothing behind.
        readFrom = unnameFile(shownName);
        // A changed path means the old name is gone, so the session must not try to remove it. An
        // unchanged path leaves the file named and its removal with the session.
        if (readFrom != shownName) {
            session.temporaryPackage.clear();
        }
    }
    if (status == EXIT_OK) {
        status = session.open();
    }
    if (status == EXIT_OK) {
        status = installOverLink(session, shownName, launch.appName, readFrom);
    }
    if (status == EXIT_OK) {
        // The device has its copy now, and streaming may go on for long, so the temporary file is
        // not kept until the end.
        session.removeTemporaryPackage();
        // `run` has no --keep-link option, so the flag is set on a copy; without it
        // launchOverLink() would not capture the console and the device would not be asked to keep
        // the link.
        LaunchRequest kept = launch;
        kept.keepLink = true;
        status = launchOverLink(session, kept);
    }
    if (status == EXIT_OK) {
        // Unlike launchCommand(), nothing marks the application as stopped before streaming, so a
        // stream that ends well is followed by the kill.
        status = stopAtEnd(session, launch.appName, streamOverLink(session, console, copy));
    }
    return session.finish(status);
}

// --option1/--option2: 0 to 255, decimal or 0x hex.
void addOptionByte(CLI::App *command, const std::string &name, std::uint8_t &value,
                   const std::string &description) {
    command
        ->add_option_function<std::string>(
            name,
            [&value, name](const std::string &text) {
                // Taken as text so that parseOptionByte() alone decides what counts as a number. A
                // refused value such as 256 throws before the assignment and leaves `value` as it
                // was.
                std::optional<std::uint8_t> parsed = parseOptionByte(text);
                if (!parsed) {
                    throw CLI::ValidationError(name, "expects 0 to 255, got " + printable(text));
                }
                value = *parsed;
            },
            description)
        ->type_name("N");
}

// --timeout S of the commands that send requests.
void addRequestTimeout(CLI::App *command, std::optional<double> &limit) {
    // The optional keeps two cases apart: left out, it stays empty and the default applies; 0 is
    // stored and means no limit. By the rule in the help text, a 1 MiB package (16 times 64 KiB)
    // gets 30 + 16 = 46 seconds.
    addSeconds(
        command, "--timeout", [&limit](double seconds) { limit = seconds; },
        "give up on a request the device has not answered after S seconds, closing the link "
        "(0: no limit; default 30, for an install 30 plus 1 per 64 KiB of the package)");
}

// required() catches a missing name, NON_EMPTY one that is given but empty.
void addAppName(CLI::App *command, std::string &name, const std::string &description) {
    command->add_option("NAME", name, description)->required()->check(NON_EMPTY);
}

// Handles to the options just added, so that a caller can tie them to options of its own: `launch`
// makes them need --keep-link, and `console` bars --seconds beside --follow.
struct ConsoleFlags {
    CLI::Option *timestamp;
    CLI::Option *output;
    CLI::Option *append;
    CLI::Option *seconds;
};

ConsoleFlags addConsoleOptions(CLI::App *command, ConsoleOptions &console) {
    // The braces in "--timestamp{relative}" give the value a bare --timestamp stores;
    // --timestamp=wall stores "wall", and IsMember refuses other words. The initializers run in
    // order, which is also the order in which the options are registered.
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

// CLI11 fills positionals in the order they were registered, and ARGS takes as many words as come,
// so call this after NAME (and DIR) are added. `tarn run app demo -- a b` gives DIR app, NAME demo
// and ARGS {a, b}.
void addLaunchOptions(CLI::App *command, LaunchRequest &launch) {
    addOptionByte(command, "--option1", launch.option1, "first launch option byte (default 0)");
    addOptionByte(command, "--option2", launch.option2, "second launch option byte (default 0)");
    command->add_option("ARGS", launch.arguments,
                        "the application's arguments, after --; joined with spaces");
}

struct InstallState {
    std::string packagePath;
    std::string appName;
};
// Shared by `launch` and `run`. packFolderOf() finds sourceDir by its member name, so renaming it
// would compile and yet leave a rack with nothing to pack. `launch` never sets it, and its empty
// value means no folder.
struct LaunchState {
    LaunchRequest launch;
    ConsoleOptions console;
    std::string sourceDir; // `run`'s folder, packed once for a whole rack
};

} // namespace

// Joins with single spaces and no quoting, so the boundaries are not kept: {"a b", "c"} becomes "a
// b c". The separator depends on whether any text is there yet, so an empty first argument adds
// nothing, while an empty one after "x" adds a space.
std::string joinArguments(const std::vector<std::string> &arguments) {
    std::string joined;
    for (const std::string &argument : arguments) {
        joined += (joined.empty() ? "" : " ") + argument;
    }
    return joined;
}

void defineInstall(Cli &cli) {
    // The options below write into this object during parsing, after this function has returned.
    // The callback's copy of the pointer keeps it alive until the command has run.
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
}

void defineUninstall(Cli &cli) {
    // A bare string is state enough; having no sourceDir, it gives a rack nothing to pack.
    auto uninstall = std::make_shared<std::string>();
    CLI::App *uninstallCmd =
        cli.command<std::string>("uninstall", "remove an application", uninstall,
                                 [](const GlobalOptions &global, std::string &name) {
                                     return uninstallCommand(global, name);
                                 });
    addAppName(uninstallCmd, *uninstall, "the application's name on the device");
    addRequestTimeout(uninstallCmd, cli.global.requestSeconds);
}

void defineLaunch(Cli &cli) {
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
    // Without a kept link there is no stream for these options to act on, so `launch demo
    // --seconds 5` is refused at parsing instead of being ignored.
    for (CLI::Option *option : {flags.timestamp, flags.output, flags.append, flags.seconds}) {
        option->needs(keepLink);
    }
}

// The command takes no values of its own; the int is there because Cli::command needs some state
// type.
void defineKill(Cli &cli) {
    addRequestTimeout(
        cli.command<int>("kill", "stop the running application", std::make_shared<int>(0),
                         [](const GlobalOptions &global, int &) { return killCommand(global); }),
        cli.global.requestSeconds);
}

void defineConsole(Cli &cli) {
    auto console = std::make_shared<ConsoleOptions>();
    CLI::App *consoleCmd = cli.command<ConsoleOptions>(
        "console", "stream console output until Ctrl-C or the link drops", console,
        [](const GlobalOptions &global, ConsoleOptions &options) {
            return consoleCommand(global, options);
        });
    ConsoleFlags consoleFlags = addConsoleOptions(consoleCmd, *console);
    // A followed stream ends only on Ctrl-C, so a time limit beside it is refused. --output and
    // --append still work, since the opened copy is passed to followConsole().
    consoleCmd
        ->add_flag("--follow", console->follow,
                   "wait for the device, and after an unplug or when the link drops wait for it "
                   "again and stream on, marking each gap; ends only on Ctrl-C")
        ->excludes(consoleFlags.seconds);
}

void defineRun(Cli &cli) {
    auto run = std::make_shared<LaunchState>();
    CLI::App *runCmd = cli.command<LaunchState>(
        "run",
        "pack, install and launch, then stream the console; the application is stopped when "
        "streaming ends (Ctrl-C, --seconds)",
        run, [](const GlobalOptions &global, LaunchState &state) {
            return runCommand(global, state.sourceDir, state.launch, state.console);
        });
    // Registered before NAME, so the folder is the first word on the command line.
    runCmd->add_option("DIR", run->sourceDir, "the application folder")
        ->required()
        ->check(NON_EMPTY);
    addAppName(runCmd, run->launch.appName, "the application's name on the device");
    addRequestTimeout(runCmd, cli.global.requestSeconds);
    addLaunchOptions(runCmd, run->launch);
    // The returned handles are not needed: `run` always streams, so its console options depend on
    // no other flag.
    addConsoleOptions(runCmd, run->console);
}

} // namespace tarn::cli
