// tarn: the command-line host for tarn_device. Parsing only; the work is in commands.cpp.
#include <CLI/CLI.hpp>

#include <filesystem>

#include "commands.h"
#include "format.h"
#include "host.h"
#include "pe_image.h"
#include "result_codes.h"
#include "tarn_version.h"

namespace {

using namespace tarn::cli;

// --option1/--option2: 0 to 255, decimal or 0x hex.
CLI::Option *addOptionByte(CLI::App *command, const std::string &name, std::uint8_t &value,
                           const std::string &description) {
    return command
        ->add_option_function<std::string>(
            name,
            [&value, name](const std::string &text) {
                std::optional<std::uint8_t> parsed = parseOptionByte(text);
                if (!parsed) {
                    throw CLI::ValidationError(name, "expects 0 to 255, got " + text);
                }
                value = *parsed;
            },
            description)
        ->type_name("N");
}

void addConsoleOptions(CLI::App *command, ConsoleOptions &console) {
    command->add_flag("--timestamp", console.timestamps,
                      "prefix each console line with the seconds since streaming began");
    command->add_option("--output", console.outputFile, "also write the console output to FILE")
        ->type_name("FILE");
    command->add_option("--seconds", console.seconds, "stop streaming after N seconds")
        ->type_name("N")
        ->check(CLI::NonNegativeNumber);
}

void addLaunchOptions(CLI::App *command, LaunchRequest &launch) {
    addOptionByte(command, "--option1", launch.option1, "first launch option byte (default 0)");
    addOptionByte(command, "--option2", launch.option2, "second launch option byte (default 0)");
    command
        ->add_option("arguments", launch.arguments,
                     "the application's arguments, after --; joined with spaces")
        ->type_name("ARGS");
}

const char *EXIT_HELP = "Exit status: 0 ok, 1 library error, 2 device error, 3 usage, 4 link "
                        "lost, 5 no device, 6 doctor found a problem (`tarn codes`).";

int runTarn(int argc, char **argv) {
    CLI::App app{"tarn: work with a tarn development device over its USB serial link"};
    app.footer(EXIT_HELP);
    // "/path" is a path, not a Windows-style "/option", on every build; subcommands inherit it.
    app.allow_windows_style_options(false);
    // -s and --root may also follow the subcommand.
    app.fallthrough();
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("tarn ") + TARN_VERSION_STRING);

    DeviceChoice choice;
    app.add_option("-s,--serial", choice.serial,
                   "the device with this serial, as `tarn list` shows it (default: the first)")
        ->type_name("SERIAL");

    std::string root;
    app.add_option("--root", root,
                   "Linux: read devices from DIR/sys and open ports in DIR/dev, the tree "
                   "`tarn-devsim --sysfs-tree DIR` writes")
        ->type_name("DIR");

    bool json = false;
    CLI::App *list = app.add_subcommand("list", "list the attached devices");
    list->add_flag("--json", json, "print a JSON array for scripts");

    std::string sourceDir;
    std::string packagePath;
    CLI::App *pack = app.add_subcommand("pack", "pack a folder into a package under Application/");
    pack->add_option("DIR", sourceDir, "the application folder")->required();
    pack->add_option("PKG", packagePath, "the package file to write")->required();
    bool force = false;
    pack->add_flag("--force", force, "replace PKG even when it is a file but no ZIP package");

    std::string appName;
    CLI::App *install = app.add_subcommand("install", "install a package on the device");
    install->add_option("PKG", packagePath, "the package file")->required();
    install->add_option("NAME", appName, "the application's name on the device")->required();

    CLI::App *uninstall = app.add_subcommand("uninstall", "remove an application");
    uninstall->add_option("NAME", appName, "the application's name on the device")->required();

    LaunchRequest launch;
    ConsoleOptions console;
    CLI::App *launchCmd = app.add_subcommand("launch", "launch an installed application");
    launchCmd->add_option("NAME", launch.appName, "the application's name")->required();
    addLaunchOptions(launchCmd, launch);
    launchCmd->add_flag("--keep-link", launch.keepLink,
                        "keep the link and stream the console until Ctrl-C");
    addConsoleOptions(launchCmd, console);

    app.add_subcommand("kill", "stop the running application");

    CLI::App *consoleCmd =
        app.add_subcommand("console", "stream console output until Ctrl-C or the link drops");
    addConsoleOptions(consoleCmd, console);

    CLI::App *run = app.add_subcommand(
        "run", "pack, install and launch, then stream the console and stop the application");
    run->add_option("DIR", sourceDir, "the application folder")->required();
    run->add_option("NAME", launch.appName, "the application's name on the device")->required();
    addLaunchOptions(run, launch);
    addConsoleOptions(run, console);

    std::vector<std::string> dlls;
    int hostBits = processBits();
    CLI::App *doctor =
        app.add_subcommand("doctor", "explain what stands between you and a working link");
    doctor->add_option("--dll", dlls, "check that a host can load this DLL")->type_name("FILE");
    doctor->add_option("--host-bits", hostBits, "the host's width: 32 or 64 (default: tarn's)")
        ->check(CLI::IsMember({32, 64}));

    bool markdown = false;
    CLI::App *codes = app.add_subcommand("codes", "list the result codes and exit statuses");
    codes->add_flag("--markdown", markdown, "as the README's Markdown tables");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        int code = app.exit(error);
        return code == 0 ? EXIT_OK : EXIT_USAGE;
    }

    if (!root.empty() && !useDeviceTree(root)) {
        std::fprintf(stderr, "tarn: --root works on Linux only, with a path under 1000 bytes\n");
        return EXIT_USAGE;
    }
    if (list->parsed()) {
        return listCommand(json);
    }
    if (pack->parsed()) {
        return packCommand(sourceDir, packagePath, force);
    }
    if (install->parsed()) {
        return installCommand(choice, packagePath, appName);
    }
    if (uninstall->parsed()) {
        return uninstallCommand(choice, appName);
    }
    if (launchCmd->parsed()) {
        return launchCommand(choice, launch, console);
    }
    if (consoleCmd->parsed()) {
        return consoleCommand(choice, console);
    }
    if (run->parsed()) {
        return runCommand(choice, sourceDir, launch, console);
    }
    if (doctor->parsed()) {
        return doctorCommand(choice, dlls, hostBits, std::filesystem::path(argv[0]).parent_path());
    }
    if (codes->parsed()) {
        return codesCommand(markdown);
    }
    return killCommand(choice);
}

} // namespace

int main(int argc, char **argv) {
    try {
        return runTarn(argc, argv);
    } catch (const std::exception &error) {
        // Out of memory or a file system error from a helper; the library itself never throws.
        std::fprintf(stderr, "tarn: %s\n", error.what());
        return EXIT_LIBRARY_ERROR;
    }
}
