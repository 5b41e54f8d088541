// tarn-devsim: a simulated development device on a pty (or a given serial port), for host
// developers without hardware and for the link's end-to-end tests.
#include <CLI/CLI.hpp>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "claim.h"
#include "engine.h"
#include "option_values.h"
#include "pty.h"
#include "sysfs_tree.h"
#include "tarn_version.h"

namespace {

using namespace tarn::devsim;

// A signal handler may write little more than this type, so onSignal() only sets the flag;
// forwardInput() looks at it on every round and returns, which leaves the clean-up to ordinary
// code in run().
volatile std::sig_atomic_t stopRequested = 0;
extern "C" void onSignal(int /*signal*/) {
    stopRequested = 1;
}

namespace fs = std::filesystem;

// The largest --delay: about 32 years, a request that is never answered, and far enough below the
// clock's range that no deadline overflows.
constexpr std::uint64_t MAX_DELAY_MS = 1'000'000'000'000;
// One hour.
constexpr std::uint64_t MAX_LINE_INTERVAL_MS = 3'600'000;
// Garbage is built in memory at every keepalive.
constexpr std::uint64_t MAX_GARBAGE_BYTES = 1 << 20;

// A number option: any C base and a range, checked in full; handed on in decimal so that CLI11's
// own conversion neither cuts nor wraps it.
CLI::Validator number(std::uint64_t min, std::uint64_t max) {
    // CLI11 takes an empty string from the function as acceptance and anything else as the error
    // text. The text comes by reference and is rewritten, so this validator must be attached with
    // transform(); check() would discard the rewriting.
    return CLI::Validator(
        [min, max](std::string &text) -> std::string {
            const std::optional<std::uint64_t> value = parseNumber(text, max);
            // parseNumber() has already applied the maximum, so only the minimum is left to test.
            // With number(1, 4000), "0" is refused here, while "0x10" passes and is handed on as
            // "16".
            if (!value || *value < min) {
                return "'" + text + "' is not a number from " + std::to_string(min) + " to " +
                       std::to_string(max);
            }
            text = std::to_string(*value);
            return {};
        },
        "N");
}

// Checks a TYPE=value pair without changing it. run() parses the same text again and dereferences
// the result unchecked, so `max` here has to be the limit used there: UINT32_MAX for --result,
// MAX_DELAY_MS for --delay.
CLI::Validator assignment(const std::string &valueName, std::uint64_t max) {
    return CLI::Validator(
        [valueName, max](const std::string &text) {
            return assignmentProblem(text, valueName, max);
        },
        "TYPE=" + valueName);
}

// Accepts exactly what parseMessageType() can read, which is why run() may dereference its result
// for --stray without another test.
CLI::Validator messageType() {
    return CLI::Validator(
        [](const std::string &text) -> std::string {
            if (parseMessageType(text)) {
                return {};
            }
            return "'" + text + "' is not install, uninstall, launch, kill or a number below 2^32";
        },
        "TYPE");
}

// The names wine-register-device.sh takes: COM1 to COM999.
CLI::Validator comPortName() {
    return CLI::Validator(
        [](const std::string &text) -> std::string {
            // The length is tested first because && stops there: begin() + 3 is only formed for a
            // text longer than three characters. The lambda takes unsigned char since isdigit() is
            // undefined for negative values.
            const bool digits = text.size() > 3 && text.size() <= 6 &&
                                std::all_of(text.begin() + 3, text.end(),
                                            [](unsigned char c) { return std::isdigit(c) != 0; });
            if (text.rfind("COM", 0) == 0 && digits) {
                return {};
            }
            return "'" + text + "' is no COM port name such as COM7";
        },
        "COMn");
}

// A file, folder or port name: an empty one (an unset shell variable) would otherwise mean "no
// such option" and the simulator would go on without what was asked for.
CLI::Validator path(const std::string &what) {
    return CLI::Validator(
        [what](const std::string &text) -> std::string {
            return text.empty() ? "'' is empty; it names " + what : std::string();
        },
        "PATH");
}

// A path as an absolute one, so that it still names the same folder for the scripts and hosts
// that run elsewhere and in the messages printed.
std::string absolute(const std::string &path) {
    // Normalising keeps a trailing slash, which leaves the last component empty: "/tmp/a/" has no
    // filename, so its parent "/tmp/a" is returned. "/tmp/a" has one and is returned as it is.
    fs::path full = fs::absolute(path).lexically_normal();
    return (full.has_filename() ? full : full.parent_path()).string();
}

// What the Wine scripts are told about the device. An empty `prefix` means no registration was
// asked for; `serial` and `description` also go into the sysfs tree, with or without Wine.
struct Registration {
    std::string scripts;
    std::string prefix;
    std::string serial;
    std::string description;
    std::string comPort;
};

// Runs a script, its path being the first argument, and waits for it to end. Returns its exit
// status, 127 when it could not be executed, or -1 when the fork or the wait failed or a signal
// ended the script. No shell is involved, so spaces in a description or path need no quoting.
int runScript(const Registration &wine, const std::vector<std::string> &arguments) {
    const pid_t child = fork();
    if (child == 0) {
        // Set in the child only, so the simulator's own environment stays as it was.
        setenv("TARN_WINEPREFIX", wine.prefix.c_str(), 1);
        std::vector<char *> argv;
        argv.reserve(arguments.size() + 1);
        for (const std::string &argument : arguments) {
            argv.push_back(const_cast<char *>(argument.c_str()));
        }
        // execv() finds the end of the list by this null. The other pointers refer to the strings
        // in `arguments`, which must stay unchanged until the call.
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv() failed. exit() would flush the child's copy of output still
        // buffered by the parent, and those lines would appear twice.
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Where wine-register-device.sh is: beside an installed tarn-devsim, else in the source tree this
// one was built from.
std::string defaultScripts() {
    std::error_code error;
    // The error_code overload reports a failure instead of throwing. `self` is then empty and
    // `installed` meaningless, so the condition below tests `error` before it looks for the
    // script; exists() may then reuse the variable.
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    const fs::path installed = self.parent_path() / TARN_DEVSIM_INSTALLED_SCRIPTS;
    if (!error && fs::exists(installed / "wine-register-device.sh", error)) {
        return installed.lexically_normal().string();
    }
    return TARN_DEVSIM_SCRIPTS_DIR;
}

// What an instance id of the Windows device registry cannot hold (wine-register-device.sh checks
// the same); empty when `serial` is fine.
std::string serialProblem(const std::string &serial) {
    // The cast keeps isspace() defined for bytes above 127. "SIM 1" and "SIM#1" are refused,
    // "SIM0001" passes. run() heeds the answer only when a Wine prefix was given.
    const bool bad = serial.empty() || std::any_of(serial.begin(), serial.end(), [](char c) {
                         return std::isspace(static_cast<unsigned char>(c)) != 0 ||
                                std::string_view("\\#\"]").find(c) != std::string_view::npos;
                     });
    return bad ? "--serial '" + serial +
                     "': with --register-wine a serial is not empty and holds " +
                     "no space, '\\', '#', '\"' or ']'"
               : "";
}

// The device in the Wine prefix as a USB device with a COM port for as long as this lives. The
// port is claimed first: a second simulator on it would repoint the port at its own pty, and the
// first of the two to stop would remove it for both.
class WineListing {
public:
    // The claim is taken in the initialiser list, before the script touches the prefix, so a port
    // held by another simulator throws with nothing changed. When the script fails, the
    // constructor throws and the destructor does not run, so no unregister script is called.
    WineListing(const Registration &wine, const std::string &pty)
        : wine_(wine), claim_(claimPort(wine)) {
        const int status = runScript(wine_, {wine_.scripts + "/wine-register-device.sh",
                                             wine_.serial, wine_.description, wine_.comPort, pty});
        if (status != 0) {
            throw std::runtime_error(
                "registering " + wine_.serial + " on " + wine_.comPort + " in " + wine_.prefix +
                " failed: wine-register-device.sh exited " + std::to_string(status));
        }
    }
    // Members are destroyed after this body, so the port is still claimed while the script removes
    // it. The exit status is ignored: a destructor has nobody to report it to.
    ~WineListing() {
        runScript(wine_,
                  {wine_.scripts + "/wine-unregister-device.sh", wine_.serial, wine_.comPort});
    }
    WineListing(const WineListing &) = delete;
    WineListing &operator=(const WineListing &) = delete;

private:
    // Static because it runs while the object is still being built. It throws when the port is
    // taken, with the holder's pid in the message if that can be told.
    static Claim claimPort(const Registration &wine) {
        // The claim file lies in the prefix, which may not exist yet.
        fs::create_directories(wine.prefix);
        std::string port = wine.comPort;
        std::transform(port.begin(), port.end(), port.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // One file per prefix and port: COM7 gives tarn-devsim-com7.pid, so simulators on
        // different ports of one prefix do not get in each other's way.
        const fs::path file = fs::path(wine.prefix) / ("tarn-devsim-" + port + ".pid");
        std::optional<Claim> claim = Claim::take(file);
        if (!claim) {
            // Zero means no pid could be had; the message then speaks of another tarn-devsim
            // without a number.
            const pid_t holder = Claim::holder(file);
            throw std::runtime_error(wine.comPort + " of the Wine prefix " + wine.prefix +
                                     " is held by " +
                                     (holder != 0 ? "tarn-devsim pid " + std::to_string(holder)
                                                  : "another tarn-devsim") +
                                     "; stop that one or choose another --com-port");
        }
        return std::move(*claim);
    }

    // A reference, not a copy: the registration must outlive this object and keep its values,
    // since the destructor reads the serial and port again to undo what the constructor did.
    const Registration &wine_;
    Claim claim_;
};

// The device in a sysfs tree for as long as this lives: its number claimed, its files written.
class TreeListing {
public:
    // The number is claimed before anything is written, so a refused claim leaves the tree alone.
    TreeListing(const std::string &root, const SysfsDevice &device, const std::string &pty)
        : root_(root), device_(device), claim_(claimSysfsDevice(root, device)) {
        try {
            writeSysfsTree(root_, device_, pty);
        } catch (...) {
            // The destructor does not run for an object whose constructor throws, so files already
            // written are removed here before the error goes on. claim_ is fully built by then and
            // still held during the removal.
            removeSysfsTree(root_, device_);
            throw;
        }
    }
    // claim_ is destroyed only after this body, so no other simulator can claim the number while
    // its files are being removed.
    ~TreeListing() { removeSysfsTree(root_, device_); }
    TreeListing(const TreeListing &) = delete;
    TreeListing &operator=(const TreeListing &) = delete;

private:
    // Both refer to variables of run(), which must outlive the listing and stay unchanged, or the
    // destructor would remove something other than what was written.
    const std::string &root_;
    const SysfsDevice &device_;
    Claim claim_;
};

// Each line typed on standard input goes to the host as one console message, until the device
// is stopped or unplugged.
void forwardInput(Engine &engine) {
    // Goes false at end of input or on a read error. The loop must outlast that, as the simulator
    // may run with its input closed; it then only sleeps and watches for a stop or an unplug.
    bool inputOpen = true;
    std::string line;
    while (stopRequested == 0 && !engine.unplugged()) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        // With no input a round takes about 40 ms, 20 in poll() and 20 asleep, which bounds how
        // late a signal or an unplug is noticed. A closed input is not polled again: it would be
        // reported ready at once every time.
        if (!inputOpen || poll(&input, 1, 20) <= 0) {
            usleep(20000);
            continue;
        }
        char buffer[4096];
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            inputOpen = false;
            continue;
        }
        // A read may bring part of a line or several. After "ab\ncd", "ab\n" is sent and "cd"
        // waits for its newline; a last line without one is never sent.
        line.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end = line.find('\n'); end != std::string::npos; end = line.find('\n')) {
            engine.sendConsole(line.substr(0, end + 1));
            line.erase(0, end + 1);
        }
    }
}

// Parses the options, turns their texts into EngineOptions, sets up the link and the listings,
// then serves until a signal or an unplug. Returns 0 after a normal end, --help or --version, 2
// for a wrong command line and 1 when setting up or running failed.
int run(int argc, char **argv) {
    CLI::App app{"tarn-devsim: a simulated development device on a pty or serial port. It keeps "
                 "the link alive, answers every request, stores installed packages, streams "
                 "console output on launch, and injects faults on request."};
    EngineOptions options;
    std::string port;
    long keepaliveMs = 1000;
    long lineIntervalMs = 10;
    std::vector<std::string> results;
    std::vector<std::string> delays;
    std::string responseType;
    std::size_t silentAfter = 0;
    std::uint64_t unplugAfter = 0;
    std::uint32_t hugeConsole = 0;
    std::string sysfsTree;
    SysfsDevice sysfsDevice;
    // These values are the defaults --help shows and stay in force for each option not given; the
    // empty prefix leaves Wine out.
    Registration wine{defaultScripts(), "", "SIM0001", "Qivra USB Debug", "COM7"};

    app.add_option("--port", port, "Use this serial port (or pty slave) instead of a new pty")
        ->check(path("a serial port"));
    PtyMode ptyMode = PtyMode::Raw;
    app.add_option("--pty-mode", ptyMode,
                   "How the host finds the new pty: raw, or cooked as a freshly plugged USB tty "
                   "(echo, line editing, CR to NL, XON/XOFF), which a host must set raw itself")
        ->transform(CLI::CheckedTransformer(
            std::map<std::string, PtyMode>{{"raw", PtyMode::Raw}, {"cooked", PtyMode::Cooked}}))
        ->option_text("raw|cooked")
        ->excludes("--port");
    app.add_option("--keepalive", keepaliveMs, "Milliseconds between keepalive headers")
        ->capture_default_str()
        ->transform(number(1, 4000));
    app.add_option("--line-interval", lineIntervalMs,
                   "Milliseconds between console lines of a launched application")
        ->capture_default_str()
        ->transform(number(0, MAX_LINE_INTERVAL_MS));
    app.add_option("--result", results,
                   "TYPE=CODE: answer this request type with CODE; a non-zero CODE refuses it")
        ->check(assignment("CODE", UINT32_MAX));
    app.add_option("--delay", delays, "TYPE=MS: answer this request type after MS milliseconds")
        ->check(assignment("MS", MAX_DELAY_MS));
    std::vector<std::string> strays;
    app.add_option("--stray", strays,
                   "TYPE: after every other response send one of this type that nobody asked for")
        ->check(messageType());
    app.add_option("--response-type", responseType,
                   "Send every response with this message type (a wrong-type fault)")
        ->check(messageType());
    // The option itself is kept, not only its value: 0 is a valid request here, so the value
    // cannot tell "not given" from "0". The same holds for --unplug-after and --huge-console.
    auto *silentOption = app.add_option("--silent-after", silentAfter,
                                        "Answer N requests, then fall silent (0: silent at once)")
                             ->transform(number(0, SIZE_MAX));
    auto *unplugOption = app.add_option("--unplug-after", unplugAfter,
                                        "Close the device's end once N bytes have arrived")
                             ->transform(number(0, UINT64_MAX));
    app.add_option("--garbage", options.garbagePerKeepalive,
                   "Send N pseudo-random bytes with every keepalive")
        ->transform(number(0, MAX_GARBAGE_BYTES));
    app.add_option("--garbage-seed", options.garbageSeed, "Seed of the garbage bytes")
        ->transform(number(0, UINT32_MAX));
    auto *hugeOption = app.add_option("--huge-console", hugeConsole,
                                      "At link start announce N console bytes, then trickle one "
                                      "byte per keepalive period")
                           ->transform(number(0, UINT32_MAX));
    app.add_flag("--answer-kill-at-header", options.answerKillsAtHeader,
                 "Answer each kill as soon as its header arrives, before its payload");
    app.add_flag("--wait-for-host", options.waitForHost,
                 "Send nothing on a link until the host's first byte (a USB port that no host "
                 "has open keeps what the device sends for its next opener)");
    app.add_option("--record", options.recordHostPath, "Write the host's bytes to this file")
        ->check(path("a file"));
    app.add_option("--record-device", options.recordDevicePath,
                   "Write the device's bytes to this file")
        ->check(path("a file"));
    app.add_option("--sysfs-tree", sysfsTree,
                   "Describe the device in DIR/sys and DIR/dev for a host whose posix layer uses "
                   "those roots; removed again when the simulator stops")
        ->check(path("a folder"));
    app.add_option("--device-number", sysfsDevice.number,
                   "With --sysfs-tree: be USB device 1-N with the port ttySIM(N-1), so several "
                   "simulators can share one tree")
        ->capture_default_str()
        ->transform(number(1, 16)); // more than the listing holds, to show what it leaves out
    bool verbose = false;
    app.add_flag("-v,--verbose", verbose, "Log each request and the answer to it on stderr");
    app.set_version_flag("--version", std::string("tarn-devsim ") + TARN_VERSION_STRING);
    app.add_option("--register-wine", wine.prefix,
                   "Register the device as a USB device with a COM port in this Wine prefix "
                   "(Wine's default prefix is ~/.wine)")
        ->check(path("a Wine prefix folder (is WINEPREFIX set? Wine's default is ~/.wine)"));
    app.add_option("--com-port", wine.comPort, "COM port name for --register-wine")
        ->capture_default_str()
        ->check(comPortName());
    app.add_option("--serial", wine.serial, "Serial number the device reports")
        ->capture_default_str();
    app.add_option("--description", wine.description,
                   "Device description: \"Qivra USB Debug\" or \"Dorvik(R)Velto\"")
        ->capture_default_str();
    app.add_option("--scripts", wine.scripts, "Folder of wine-register-device.sh")
        ->capture_default_str()
        ->check(path("a folder"));
    app.failure_message([](const CLI::App * /*app*/, const CLI::Error &error) {
        return "tarn-devsim: " + std::string(error.what()) +
               "\n  `tarn-devsim --help` describes the options.\n";
    });
    try {
        app.parse(argc, argv);
        // Checked after parsing, as it depends on two options that may come in either order.
        // Throwing a ValidationError, which is a ParseError, gives it the same message form and
        // exit code as any other wrong option.
        if (const std::string problem = serialProblem(wine.serial);
            !wine.prefix.empty() && !problem.empty()) {
            throw CLI::ValidationError(problem);
        }
    } catch (const CLI::ParseError &error) {
        // exit() prints the help, version or error text. It returns 0 for --help and --version;
        // CLI11's various error codes all become 2.
        return app.exit(error) == 0 ? 0 : 2;
    }

    options.keepaliveInterval = Milliseconds{keepaliveMs};
    options.lineInterval = Milliseconds{lineIntervalMs};
    for (const std::string &text : results) {
        // Cannot be empty: assignment() accepted the same text with the same limit. When a type is
        // given twice, the later value replaces the earlier one.
        const Assignment result = *parseAssignment(text, UINT32_MAX);
        options.results[result.type] = static_cast<std::uint32_t>(result.value);
    }
    for (const std::string &text : delays) {
        const Assignment delay = *parseAssignment(text, MAX_DELAY_MS);
        options.delays[delay.type] = Milliseconds{delay.value};
    }
    for (const std::string &text : strays) {
        // Unlike results and delays these form a list, so the order is kept and a type given twice
        // stays in it twice.
        options.strayTypes.push_back(*parseMessageType(text));
    }
    if (!responseType.empty()) {
        options.responseType = parseMessageType(responseType);
    }
    // An Option converts to true when it was on the command line. Otherwise the optional stays
    // empty and the fault is off, whereas --silent-after 0 sets it to 0.
    if (*silentOption) {
        options.silentAfterRequests = silentAfter;
    }
    if (*unplugOption) {
        options.unplugAfterBytes = unplugAfter;
    }
    if (*hugeOption) {
        options.hugeConsoleLength = hugeConsole;
    }
    if (verbose) {
        options.log = stderr;
    }
    if (!sysfsTree.empty()) {
        sysfsTree = absolute(sysfsTree);
    }
    if (!wine.prefix.empty()) {
        wine.prefix = absolute(wine.prefix);
        // Looked for before any pty or listing is made, so a wrong folder ends as a usage error
        // with nothing to undo.
        if (!fs::exists(fs::path(wine.scripts) / "wine-register-device.sh")) {
            std::cerr << "tarn-devsim: no wine-register-device.sh in " << wine.scripts
                      << "; name its folder with --scripts\n";
            return 2;
        }
    }

    // Installed before anything that needs removing exists. A signal during the set-up only sets
    // the flag; forwardInput() then returns at once and the listings are removed as usual, where
    // the default action would end the process and leave them behind.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGHUP, onSignal);
    try {
        DeviceEnd end = port.empty() ? makePty(ptyMode) : openPort(port);
        // The engine owns the descriptor from here on, but its thread does not run before start().
        Engine engine(std::move(end), options);
        std::cout << "tarn-devsim: device on " << engine.path() << '\n';
        // Declared after `engine`, and `windows` after it, so they are destroyed in reverse: Wine
        // entry, tree, engine. If the Wine registration throws, unwinding still removes the tree.
        std::optional<TreeListing> tree;
        if (!sysfsTree.empty()) {
            sysfsDevice.serial = wine.serial;
            sysfsDevice.description = wine.description;
            // Device numbers count from 1 and ports from 0: number 1 gets SIM0, number 16 gets
            // SIM15.
            sysfsDevice.portName = "SIM" + std::to_string(sysfsDevice.number - 1);
            tree.emplace(sysfsTree, sysfsDevice, engine.path());
            std::cout << "tarn-devsim: Linux port name " << sysfsDevice.portName << " (sysfs root "
                      << sysfsTree << "/sys, dev root " << sysfsTree << "/dev)\n";
            // What points an unmodified libtarn_device.so (a host's own program) at this tree.
            std::cout << "tarn-devsim: for a host of your own: export TARN_DEVICE_ROOT="
                      << std::filesystem::absolute(sysfsTree).lexically_normal().string() << '\n';
        }
        std::optional<WineListing> windows;
        if (!wine.prefix.empty()) {
            windows.emplace(wine, engine.path());
            std::cout << "tarn-devsim: Windows port " << wine.comPort << " (USB device "
                      << wine.serial << " in the Wine prefix " << wine.prefix << ")\n";
        }
        // Printed once the listings are in place, so a script may wait for this line before it
        // starts a host. endl flushes it, since output into a pipe would otherwise stay in the
        // buffer.
        std::cout << "tarn-devsim: ready" << std::endl;
        engine.start();
        // Keeps the main thread here for the simulator's whole life, while the engine's own thread
        // serves the link.
        forwardInput(engine);
        std::cout << (engine.unplugged() ? "tarn-devsim: unplugged" : "tarn-devsim: stopped")
                  << std::endl;
        // Ends the thread and closes the device's end before the listings are removed at the end
        // of this block.
        engine.stop();
    } catch (const std::exception &error) {
        std::cerr << "tarn-devsim: " << error.what() << '\n';
        return 1;
    }
    return 0;
}

} // namespace

// Catches what run() throws outside its own try block, for instance while paths are made absolute,
// so that it ends in a message and exit code 1 instead of std::terminate().
int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception &error) {
        std::cerr << "tarn-devsim: " << error.what() << '\n';
    } catch (...) {
        std::cerr << "tarn-devsim: unexpected failure\n";
    }
    return 1;
}
