#include "commands.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <system_error>

#include "bridge/device_bridge.h"
#include "console.h"
#include "format.h"
#include "host.h"
#include "pe_image.h"
#include "platform/serial.h"
#include "progress.h"
#include "result_codes.h"
#include "tarn_device.h"

namespace tarn::cli {

namespace {

namespace fs = std::filesystem;

void say(const std::string &line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// Prints why `what` failed and returns the exit status for `result`.
int failed(const std::string &what, std::uint32_t result) {
    say("tarn: " + what + " failed: " + describeResult(result));
    const ResultCode *code = findResultCode(result);
    if (code != nullptr) {
        say("  what to do: " + std::string(code->action));
    } else {
        say("  this is the device's own code for the request; the program on the device "
            "defines it");
    }
    return exitStatusFor(result);
}

std::string portPath(const char *portName) {
    char path[platform::DEVICE_PATH_SIZE];
    platform::formatDevicePath(path, portName);
    return path;
}

// The listing, with the port the library would open for each device (read from the library's
// device table, which the public records leave out).
std::vector<ListedDevice> listDevices(DeviceInfo (&infos)[NUBO_DEV_MAX_DEVICES]) {
    std::int32_t count = nuboDevListDevices(infos);
    std::vector<ListedDevice> devices;
    for (std::int32_t i = 0; i < count; ++i) {
        const char *portName = getDeviceBridge()->slots[i].portName;
        std::string path = portName[0] != '\0' ? portPath(portName) : std::string();
        devices.push_back(listedDevice(i + 1, infos[i], path.c_str()));
    }
    return devices;
}

// The listed device that `choice` names: its index into the listing, or -1 after saying why
// there is none.
int chooseDevice(const DeviceChoice &choice, const std::vector<ListedDevice> &devices) {
    if (devices.empty()) {
        say("tarn: no device is listed.");
        for (const std::string &hint : noDeviceHints()) {
            say("  " + hint);
        }
        say("  `tarn doctor` looks further.");
        return -1;
    }
    if (choice.serial.empty()) {
        return 0;
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].serial == choice.serial) {
            return static_cast<int>(i);
        }
    }
    std::string listed;
    for (const ListedDevice &device : devices) {
        listed += (listed.empty() ? "" : ", ") + device.serial;
    }
    say("tarn: no listed device has the serial \"" + choice.serial + "\"; listed: " + listed);
    return -1;
}

// Lists, picks and connects; EXIT_OK once the link is open.
int openLink(const DeviceChoice &choice) {
    DeviceInfo infos[NUBO_DEV_MAX_DEVICES];
    std::vector<ListedDevice> devices = listDevices(infos);
    int chosen = chooseDevice(choice, devices);
    if (chosen < 0) {
        return EXIT_NO_DEVICE;
    }
    const ListedDevice &device = devices[static_cast<std::size_t>(chosen)];
    std::uint32_t result = nuboDevConnect(&infos[chosen].deviceId);
    if (result < 1 || result > NUBO_DEV_MAX_DEVICES) {
        int status = failed("connecting to " + device.serial + " on " + device.port, result);
        // Why the port does not open, naming the process that holds it, as doctor does.
        PortProbe probe = probePort(device.port);
        for (std::size_t i = 0; probe.state != PortState::Free && i < probe.details.size(); ++i) {
            say("  " + probe.details[i]);
        }
        return status;
    }
    say("connected to " + device.serial + " (" + kindDescription(device.kind) + ") on " +
        device.port);
    return EXIT_OK;
}

// Closes the link if it is still open; a link the launch or the device closed is no failure.
void closeLink() {
    nuboDevDisconnect();
}

int finish(int status) {
    closeLink();
    return status;
}

std::string fileSizeText(const std::string &path) {
    std::error_code error;
    std::uintmax_t size = fs::file_size(path, error);
    return error ? std::string("size unknown") : formatBytes(size);
}

int packInto(const std::string &sourceDir, const std::string &packagePath) {
    std::error_code error;
    if (!fs::is_directory(sourceDir, error)) {
        say("tarn: " + sourceDir + " is not a folder; packing it gives an empty package.");
    }
    say("packing " + sourceDir + " into " + packagePath);
    std::uint32_t result = NUBO_DEV_OK;
    {
        ProgressReporter progress(stderr, isTerminal(stderr), measureTree(sourceDir));
        result = nuboDevCreatePackage(packagePath.c_str(), sourceDir.c_str());
        progress.finish();
    }
    if (result != NUBO_DEV_OK) {
        // Whatever the walk wrote is no package; leave nothing that could be installed.
        std::error_code ignored;
        fs::remove(packagePath, ignored);
        return failed("packing " + sourceDir, result);
    }
    say("packed " + packagePath + " (" + fileSizeText(packagePath) + ")");
    return EXIT_OK;
}

int installOverLink(const std::string &packagePath, const std::string &appName) {
    say("installing " + packagePath + " as " + appName + " (" + fileSizeText(packagePath) + ")");
    std::uint32_t result = NUBO_DEV_OK;
    {
        ProgressReporter progress(stderr, isTerminal(stderr));
        result = nuboDevInstall(0, packagePath.c_str(), appName.c_str());
        progress.finish();
    }
    if (result != NUBO_DEV_OK) {
        return failed("installing " + appName, result);
    }
    say("installed " + appName);
    return EXIT_OK;
}

int launchOverLink(const LaunchRequest &launch) {
    std::string arguments = joinArguments(launch.arguments);
    std::uint32_t result = nuboDevLaunch(0, launch.appName.c_str(), launch.option1, launch.option2,
                                         launch.keepLink ? 1 : 0, arguments.c_str());
    if (result != NUBO_DEV_OK) {
        return failed("launching " + launch.appName, result);
    }
    say("launched " + launch.appName + (arguments.empty() ? "" : " " + arguments));
    return EXIT_OK;
}

// Streams the console as `console` asks; EXIT_LINK_LOST when the link dropped.
int streamOverLink(const ConsoleOptions &console) {
    std::FILE *copy = nullptr;
    if (!console.outputFile.empty()) {
        copy = std::fopen(console.outputFile.c_str(), "wb");
        if (copy == nullptr) {
            say("tarn: cannot write " + console.outputFile);
            return EXIT_USAGE;
        }
    }
    say(console.seconds > 0
            ? "console output for " + formatDuration(console.seconds) + " (Ctrl-C stops):"
            : "console output (Ctrl-C stops):");
    ConsoleWriter writer(stdout, copy, console.timestamps);
    StreamEnd end = streamConsole(writer, console.seconds);
    if (copy != nullptr) {
        std::fclose(copy);
    }
    if (!writer.atLineStart()) {
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    if (end == StreamEnd::LinkDropped) {
        say("tarn: the link dropped: the device sent nothing for more than 5 s, or was "
            "unplugged.");
        return EXIT_LINK_LOST;
    }
    return EXIT_OK;
}

bool validConsoleOptions(const ConsoleOptions &console) {
    if (console.seconds < 0) {
        say("tarn: --seconds must not be negative");
        return false;
    }
    return true;
}

fs::path temporaryPackagePath() {
    std::random_device random;
    auto stamp = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count() &
                                       0xFFFFFFu);
    std::error_code error;
    fs::path dir = fs::temp_directory_path(error);
    return dir / ("tarn-run-" + std::to_string(random() ^ stamp) + ".zip");
}

} // namespace

std::string joinArguments(const std::vector<std::string> &arguments) {
    std::string joined;
    for (const std::string &argument : arguments) {
        joined += (joined.empty() ? "" : " ") + argument;
    }
    return joined;
}

int listCommand(bool json) {
    DeviceInfo infos[NUBO_DEV_MAX_DEVICES];
    std::vector<ListedDevice> devices = listDevices(infos);
    if (json) {
        std::fputs(deviceJson(devices).c_str(), stdout);
    } else if (devices.empty()) {
        say("no device is listed; `tarn doctor` explains why.");
    } else {
        std::fputs(deviceTable(devices).c_str(), stdout);
    }
    std::fflush(stdout);
    return EXIT_OK;
}

int packCommand(const std::string &sourceDir, const std::string &packagePath) {
    return packInto(sourceDir, packagePath);
}

int installCommand(const DeviceChoice &choice, const std::string &packagePath,
                   const std::string &appName) {
    int status = openLink(choice);
    if (status != EXIT_OK) {
        return status;
    }
    return finish(installOverLink(packagePath, appName));
}

int uninstallCommand(const DeviceChoice &choice, const std::string &appName) {
    int status = openLink(choice);
    if (status != EXIT_OK) {
        return status;
    }
    std::uint32_t result = nuboDevUninstall(0, appName.c_str());
    if (result != NUBO_DEV_OK) {
        return finish(failed("uninstalling " + appName, result));
    }
    say("uninstalled " + appName);
    return finish(EXIT_OK);
}

int launchCommand(const DeviceChoice &choice, const LaunchRequest &launch,
                  const ConsoleOptions &console) {
    if (!validConsoleOptions(console)) {
        return EXIT_USAGE;
    }
    int status = openLink(choice);
    if (status == EXIT_OK) {
        status = launchOverLink(launch);
    }
    if (status == EXIT_OK && launch.keepLink) {
        catchInterrupts();
        status = streamOverLink(console);
    }
    return finish(status);
}

int killCommand(const DeviceChoice &choice) {
    int status = openLink(choice);
    if (status != EXIT_OK) {
        return status;
    }
    std::uint32_t result = nuboDevKill(0);
    if (result != NUBO_DEV_OK) {
        return finish(failed("stopping the application", result));
    }
    say("stopped the running application");
    return finish(EXIT_OK);
}

int consoleCommand(const DeviceChoice &choice, const ConsoleOptions &console) {
    if (!validConsoleOptions(console)) {
        return EXIT_USAGE;
    }
    int status = openLink(choice);
    if (status != EXIT_OK) {
        return status;
    }
    catchInterrupts();
    return finish(streamOverLink(console));
}

int runCommand(const DeviceChoice &choice, const std::string &sourceDir,
               const LaunchRequest &launch, const ConsoleOptions &console) {
    if (!validConsoleOptions(console)) {
        return EXIT_USAGE;
    }
    std::string package = temporaryPackagePath().string();
    int status = packInto(sourceDir, package);
    if (status == EXIT_OK) {
        status = openLink(choice);
        if (status == EXIT_OK) {
            status = installOverLink(package, launch.appName);
        }
    }
    std::error_code ignored;
    fs::remove(package, ignored);
    if (status != EXIT_OK) {
        return finish(status);
    }
    LaunchRequest kept = launch;
    kept.keepLink = true;
    catchInterrupts();
    status = launchOverLink(kept);
    if (status == EXIT_OK) {
        status = streamOverLink(console);
    }
    if (status == EXIT_OK) {
        std::uint32_t result = nuboDevKill(0);
        status = result == NUBO_DEV_OK ? EXIT_OK : failed("stopping " + launch.appName, result);
        if (status == EXIT_OK) {
            say("stopped " + launch.appName);
        }
    }
    return finish(status);
}

namespace {

struct Doctor {
    int problems = 0;

    static void heading(const std::string &text) { std::printf("\n%s\n", text.c_str()); }
    static void fine(const std::string &text) { std::printf("  ok: %s\n", text.c_str()); }
    static void detail(const std::string &text) { std::printf("      %s\n", text.c_str()); }
    void problem(const std::string &text) {
        ++problems;
        std::printf("  PROBLEM: %s\n", text.c_str());
    }

    void checkDll(const fs::path &dll, int hostBits, bool named);
    void checkDevice(const ListedDevice &device, const DeviceId &id);
};

void Doctor::checkDll(const fs::path &dll, int hostBits, bool named) {
    std::optional<PeImage> image = readPeImage(dll);
    std::string file = dll.string();
    if (!image) {
        problem(file + " is not a Windows DLL (no PE header); the host's LoadLibrary fails with "
                       "error 193 (ERROR_BAD_EXE_FORMAT).");
        return;
    }
    int bits = machineBits(image->machine);
    std::string kind = machineName(image->machine) + (image->isDll ? " DLL" : " program");
    std::string stem = dll.stem().string();
    bool namedFor64 = stem.ends_with("64");
    bool namedFor32 = stem.ends_with("32");
    if ((namedFor64 && bits != 64) || (namedFor32 && bits != 32)) {
        problem(file + ": " + kind + ", although its name says otherwise; rebuild it with the " +
                (namedFor64 ? "win64" : "win32") + " preset.");
        return;
    }
    if (bits != hostBits) {
        std::string message =
            file + ": " + kind + "; a " + std::to_string(hostBits) +
            "-bit host gets Windows error 193 (ERROR_BAD_EXE_FORMAT) loading it; " + "a " +
            std::to_string(hostBits) + "-bit host loads tarn_device" + std::to_string(hostBits) +
            ".dll.";
        if (named) {
            problem(message);
        } else {
            fine(file + ": " + kind + ", for " + std::to_string(bits) + "-bit hosts only");
        }
        return;
    }
    fine(file + ": " + kind + "; a " + std::to_string(hostBits) + "-bit host loads it");
}

void Doctor::checkDevice(const ListedDevice &device, const DeviceId &id) {
    std::string who = "device " + std::to_string(device.index) + " (" +
                      (device.serial.empty() ? "no serial" : device.serial) + ")";
    if (device.port.empty()) {
        problem(who + " has no serial port name: its serial driver made no port, or the name "
                      "is longer than 6 characters.");
        return;
    }
    PortProbe probe = probePort(device.port);
    if (probe.state != PortState::Free) {
        problem(who + ": " + probe.details.front());
        for (std::size_t i = 1; i < probe.details.size(); ++i) {
            detail(probe.details[i]);
        }
        return;
    }
    std::uint32_t result = nuboDevConnect(&id);
    if (result < 1 || result > NUBO_DEV_MAX_DEVICES) {
        problem(who + ": the library cannot open the link: " + describeResult(result));
        return;
    }
    nuboDevDisconnect();
    fine(who + ": the link to " + device.port + " opens");
}

std::vector<fs::path> dllCandidates(const std::vector<std::string> &named,
                                    const fs::path &programDir) {
    std::vector<fs::path> found;
    if (!named.empty()) {
        found.assign(named.begin(), named.end());
        return found;
    }
    for (const fs::path &dir : {programDir, fs::current_path()}) {
        for (const char *name : {"tarn_device64.dll", "tarn_device32.dll"}) {
            std::error_code error;
            fs::path candidate = dir / name;
            bool seen = false;
            for (const fs::path &earlier : found) {
                seen = seen || fs::equivalent(earlier, candidate, error);
            }
            if (!seen && fs::exists(candidate, error)) {
                found.push_back(candidate);
            }
        }
    }
    return found;
}

} // namespace

int doctorCommand(const DeviceChoice &choice, const std::vector<std::string> &dlls, int hostBits,
                  const fs::path &programDir) {
    Doctor doctor;
    std::printf("tarn doctor: a %d-bit tarn; checking for a %d-bit host\n", processBits(),
                hostBits);

    Doctor::heading("Libraries");
    std::vector<fs::path> candidates = dllCandidates(dlls, programDir);
    if (candidates.empty()) {
        Doctor::fine("no tarn_device DLL here to check (--dll FILE names one)");
    }
    for (const fs::path &dll : candidates) {
        doctor.checkDll(dll, hostBits, !dlls.empty());
    }

    Doctor::heading("Devices");
    DeviceInfo infos[NUBO_DEV_MAX_DEVICES];
    std::vector<ListedDevice> devices = listDevices(infos);
    if (devices.empty()) {
        doctor.problem("no device is listed.");
        for (const std::string &hint : noDeviceHints()) {
            Doctor::detail(hint);
        }
    }
    bool matched = false;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (!choice.serial.empty() && devices[i].serial != choice.serial) {
            continue;
        }
        matched = true;
        Doctor::fine("device " + std::to_string(devices[i].index) + ": " +
                     (devices[i].serial.empty() ? "no serial" : devices[i].serial) + ", " +
                     kindDescription(devices[i].kind));
        doctor.checkDevice(devices[i], infos[i].deviceId);
    }
    if (!devices.empty() && !matched) {
        doctor.problem("no listed device has the serial \"" + choice.serial + "\".");
    }

    if (doctor.problems == 0) {
        std::printf("\nno problems found\n");
        return EXIT_OK;
    }
    std::printf("\n%d problem%s found\n", doctor.problems, doctor.problems == 1 ? "" : "s");
    return EXIT_DOCTOR_FOUND;
}

int codesCommand(bool markdown) {
    if (markdown) {
        std::fputs(resultCodesMarkdown().c_str(), stdout);
        std::fputs("\n", stdout);
        std::fputs(exitStatusesMarkdown().c_str(), stdout);
        return EXIT_OK;
    }
    for (const ResultCode &code : resultCodes()) {
        std::printf("%s  %-31s %s\n", hex32(code.value).c_str(), code.name, code.meaning);
    }
    std::printf("\nexit statuses:\n");
    for (const ExitStatusInfo &info : exitStatuses()) {
        std::printf("  %d  %s\n", info.status, info.meaning);
    }
    return EXIT_OK;
}

} // namespace tarn::cli
