// tarn-devsim: a simulated development device on a pty (or a given serial port), for host
// developers without hardware and for the link's end-to-end tests.
#include <CLI/CLI.hpp>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "engine.h"
#include "sysfs_tree.h"
#include "tarn_version.h"

namespace {

using namespace tarn::devsim;

volatile std::sig_atomic_t stopRequested = 0;
extern "C" void onSignal(int /*signal*/) {
    stopRequested = 1;
}

// "TYPE=VALUE" with TYPE a request name or number, VALUE a number in any C base.
std::pair<std::uint32_t, std::uint32_t> parseAssignment(const std::string &text) {
    const std::size_t equals = text.find('=');
    const std::optional<std::uint32_t> type =
        equals == std::string::npos ? std::nullopt : parseMessageType(text.substr(0, equals));
    if (!type) {
        throw CLI::ValidationError(text, "expected TYPE=VALUE with TYPE install, uninstall, "
                                         "launch, kill or a number");
    }
    return {*type, static_cast<std::uint32_t>(std::stoul(text.substr(equals + 1), nullptr, 0))};
}

struct Registration {
    std::string scripts;
    std::string prefix;
    std::string serial;
    std::string description;
    std::string comPort;
};

int runScript(const Registration &wine, const std::vector<std::string> &arguments) {
    const pid_t child = fork();
    if (child == 0) {
        setenv("TARN_WINEPREFIX", wine.prefix.c_str(), 1);
        std::vector<char *> argv;
        argv.reserve(arguments.size() + 1);
        for (const std::string &argument : arguments) {
            argv.push_back(const_cast<char *>(argument.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each line typed on standard input goes to the host as one console message, until the device
// is stopped or unplugged.
void forwardInput(Engine &engine) {
    bool inputOpen = true;
    std::string line;
    while (stopRequested == 0 && !engine.unplugged()) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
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
        line.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end = line.find('\n'); end != std::string::npos; end = line.find('\n')) {
            engine.sendConsole(line.substr(0, end + 1));
            line.erase(0, end + 1);
        }
    }
}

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
    Registration wine{TARN_DEVSIM_SCRIPTS_DIR, "", "SIM0001", "Qivra USB Debug", "COM7"};

    app.add_option("--port", port, "Use this serial port (or pty slave) instead of a new pty");
    app.add_option("--keepalive", keepaliveMs, "Milliseconds between keepalive headers")
        ->capture_default_str()
        ->check(CLI::Range(1L, 4000L));
    app.add_option("--line-interval", lineIntervalMs,
                   "Milliseconds between console lines of a launched application")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    app.add_option("--result", results,
                   "TYPE=CODE: answer this request type with CODE; a non-zero CODE refuses it");
    app.add_option("--delay", delays, "TYPE=MS: answer this request type after MS milliseconds");
    std::vector<std::string> strays;
    app.add_option("--stray", strays,
                   "TYPE: after every other response send one of this type that nobody asked for");
    app.add_option("--response-type", responseType,
                   "Send every response with this message type (a wrong-type fault)");
    auto *silentOption = app.add_option("--silent-after", silentAfter,
                                        "Answer N requests, then fall silent (0: silent at once)");
    auto *unplugOption = app.add_option("--unplug-after", unplugAfter,
                                        "Close the device's end once N bytes have arrived");
    app.add_option("--garbage", options.garbagePerKeepalive,
                   "Send N pseudo-random bytes with every keepalive");
    app.add_option("--garbage-seed", options.garbageSeed, "Seed of the garbage bytes");
    auto *hugeOption = app.add_option("--huge-console", hugeConsole,
                                      "At link start announce N console bytes, then trickle one "
                                      "byte per keepalive period");
    app.add_flag("--wait-for-host", options.waitForHost,
                 "Send nothing on a link until the host's first byte (a USB port that no host "
                 "has open keeps what the device sends for its next opener)");
    app.add_option("--record", options.recordHostPath, "Write the host's bytes to this file");
    app.add_option("--record-device", options.recordDevicePath,
                   "Write the device's bytes to this file");
    app.add_option("--sysfs-tree", sysfsTree,
                   "Describe the device in DIR/sys and DIR/dev for a host whose posix layer uses "
                   "those roots; removed again when the simulator stops");
    app.add_option("--device-number", sysfsDevice.number,
                   "With --sysfs-tree: be USB device 1-N with the port ttySIM(N-1), so several "
                   "simulators can share one tree")
        ->capture_default_str()
        ->check(CLI::Range(1, 8));
    bool verbose = false;
    app.add_flag("-v,--verbose", verbose, "Log each request and the answer to it on stderr");
    app.set_version_flag("--version", std::string("tarn-devsim ") + TARN_VERSION_STRING);
    app.add_option("--register-wine", wine.prefix,
                   "Register the device as a USB device with a COM port in this Wine prefix");
    app.add_option("--com-port", wine.comPort, "COM port name for --register-wine")
        ->capture_default_str();
    app.add_option("--serial", wine.serial, "Serial number the device reports")
        ->capture_default_str();
    app.add_option("--description", wine.description,
                   "Device description: \"Qivra USB Debug\" or \"Dorvik(R)Velto\"")
        ->capture_default_str();
    app.add_option("--scripts", wine.scripts, "Folder of wine-register-device.sh")
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);

    options.keepaliveInterval = Milliseconds{keepaliveMs};
    options.lineInterval = Milliseconds{lineIntervalMs};
    try {
        for (const std::string &text : results) {
            const auto [type, code] = parseAssignment(text);
            options.results[type] = code;
        }
        for (const std::string &text : delays) {
            const auto [type, ms] = parseAssignment(text);
            options.delays[type] = Milliseconds{ms};
        }
        for (const std::string &text : strays) {
            const auto type = parseMessageType(text);
            if (!type) {
                throw CLI::ValidationError("--stray", text);
            }
            options.strayTypes.push_back(*type);
        }
        if (!responseType.empty()) {
            options.responseType = parseMessageType(responseType);
            if (!options.responseType) {
                throw CLI::ValidationError("--response-type", responseType);
            }
        }
    } catch (const std::exception &error) {
        std::cerr << "tarn-devsim: " << error.what() << '\n';
        return 2;
    }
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

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGHUP, onSignal);
    bool treeWritten = false;
    try {
        DeviceEnd end = port.empty() ? makePty() : openPort(port);
        Engine engine(std::move(end), options);
        std::cout << "tarn-devsim: device on " << engine.path() << '\n';
        if (!sysfsTree.empty()) {
            sysfsDevice.serial = wine.serial;
            sysfsDevice.description = wine.description;
            sysfsDevice.portName = "SIM" + std::to_string(sysfsDevice.number - 1);
            writeSysfsTree(sysfsTree, sysfsDevice, engine.path());
            treeWritten = true;
            std::cout << "tarn-devsim: Linux port name " << sysfsDevice.portName << " (sysfs root "
                      << sysfsTree << "/sys, dev root " << sysfsTree << "/dev)\n";
        }
        if (!wine.prefix.empty()) {
            const int status =
                runScript(wine, {wine.scripts + "/wine-register-device.sh", wine.serial,
                                 wine.description, wine.comPort, engine.path()});
            if (status != 0) {
                std::cerr << "tarn-devsim: registering in " << wine.prefix << " failed\n";
                return 1;
            }
            std::cout << "tarn-devsim: Windows port " << wine.comPort << '\n';
        }
        std::cout << "tarn-devsim: ready" << std::endl;
        engine.start();
        forwardInput(engine);
        std::cout << (engine.unplugged() ? "tarn-devsim: unplugged" : "tarn-devsim: stopped")
                  << std::endl;
        engine.stop();
        if (treeWritten) {
            removeSysfsTree(sysfsTree, sysfsDevice);
        }
        if (!wine.prefix.empty()) {
            runScript(wine,
                      {wine.scripts + "/wine-unregister-device.sh", wine.serial, wine.comPort});
        }
    } catch (const std::exception &error) {
        if (treeWritten) {
            removeSysfsTree(sysfsTree, sysfsDevice);
        }
        std::cerr << "tarn-devsim: " << error.what() << '\n';
        return 1;
    }
    return 0;
}

} // namespace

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
