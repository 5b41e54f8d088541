#include "commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string_view>
#include <system_error>
#include <thread>

#include "bridge/tarn_device_ext.h"
#include "console.h"
#include "format.h"
#include "host.h"
#include "pack_host.h"
#include "pe_image.h"
#include "progress.h"
#include "report.h"
#include "result_codes.h"
#include "session.h"
#include "tarn_device.h"

namespace tarn::cli {

namespace {

namespace fs = std::filesystem;

// How long the cleanup's kill may take before tarn gives up on the device.
constexpr double CLEANUP_KILL_SECONDS = 5.0;
// How often waiting looks at the listing again.
constexpr double WAIT_POLL_SECONDS = 0.25;
// How long a dropped device may still look attached: the system removes its port and listing
// entry a moment after the hang-up.
constexpr double UNPLUG_SETTLE_SECONDS = 0.5;

// A request's time limit when --timeout does not set one.
constexpr double REQUEST_SECONDS = 30.0;
constexpr double INSTALL_BYTES_PER_SECOND = 64.0 * 1024;

// "1.5 s": a limit or a gap, to a tenth of a second.
std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

// Prints why `what` failed, records the result, and returns the exit status for `result`.
int failed(const std::string &what, std::uint32_t result) {
    report().result(result);
    tell("tarn: " + what + " failed: " + describeResult(result));
    const ResultCode *code = findResultCode(result);
    if (code != nullptr) {
        tell("  what to do: " + std::string(code->action));
    } else {
        tell("  this is the device's own code for the request; the program on the device "
             "defines it");
    }
    return exitStatusFor(result);
}

// A file named on the command line that cannot be used.
int unusable(const std::string &what) {
    tell("tarn: " + what);
    report().add("error", what);
    return EXIT_USAGE;
}

struct Listing {
    DeviceInfo infos[NUBO_DEV_MAX_DEVICES]{};
    std::vector<ListedDevice> devices;
};

// The listing, with the port the library would open for each device (read from the library's
// device table, which the public records leave out).
void listDevices(Listing &listing) {
    std::int32_t count = nuboDevListDevices(listing.infos);
    listing.devices.clear();
    for (std::int32_t i = 0; i < count; ++i) {
        const std::string path = ext::portPathOf(static_cast<std::size_t>(i));
        ListedDevice device = listedDevice(i + 1, listing.infos[i], path.c_str());
        Transport transport = deviceTransport(listing.infos[i].deviceId.bytes[15]);
        device.transport = transport.kind;
        device.remote = transport.remote;
        listing.devices.push_back(device);
    }
}

std::string serialText(const ListedDevice &device) {
    return device.serial.empty() ? "(no serial)" : printable(device.serial);
}

enum class Pick { Found, NoneListed, NoMatch, Several };

// Whether `choice` names this device's port: in full, or without its folder (ttyACM0, COM9).
bool namesPort(const std::string &choice, const std::string &port) {
    if (port.empty() || choice.empty()) {
        return false;
    }
    if (port == choice) {
        return true;
    }
    std::size_t cut = port.find_last_of("/\\");
    return cut != std::string::npos && port.substr(cut + 1) == choice;
}

// The listed device `choice` names: a serial as listed, then a listing index, then a port.
// With no choice, the only device.
Pick pickDevice(const std::string &choice, const std::vector<ListedDevice> &devices,
                std::size_t &index) {
    if (devices.empty()) {
        return Pick::NoneListed;
    }
    if (choice.empty()) {
        index = 0;
        return devices.size() == 1 ? Pick::Found : Pick::Several;
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].serial == choice) {
            index = i;
            return Pick::Found;
        }
    }
    if (choice.find_first_not_of("0123456789") == std::string::npos && choice.size() < 3) {
        std::size_t number = std::stoul(choice);
        if (number >= 1 && number <= devices.size()) {
            index = number - 1;
            return Pick::Found;
        }
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (namesPort(choice, devices[i].port)) {
            index = i;
            return Pick::Found;
        }
    }
    return Pick::NoMatch;
}

void tellListed(const std::vector<ListedDevice> &devices) {
    for (const ListedDevice &device : devices) {
        tell("  " + std::to_string(device.index) + "  " + serialText(device) + "  " +
             kindDescription(device.kind) + "  " + printable(device.port));
    }
}

// Says why `pick` found no device and returns EXIT_NO_DEVICE.
int noDevice(Pick pick, const std::string &choice, const std::vector<ListedDevice> &devices) {
    if (pick == Pick::NoneListed) {
        tell("tarn: no device is listed.");
        for (const std::string &hint : noDeviceHints()) {
            tell("  " + hint);
        }
        tell("  `tarn doctor` looks further; --wait waits for the device.");
        report().add("error", "no device is listed");
    } else if (pick == Pick::Several) {
        tell("tarn: " + std::to_string(devices.size()) +
             " devices are listed; name one with -s (serial, index or port) or TARN_SERIAL:");
        tellListed(devices);
        report().add("error", "several devices are listed");
    } else {
        tell("tarn: no listed device matches \"" + printable(choice) +
             "\" (a serial, an index or a port); listed:");
        tellListed(devices);
        report().add("error", "no listed device matches -s");
    }
    std::vector<std::string> listed;
    for (const ListedDevice &device : devices) {
        listed.push_back(deviceJson(device));
    }
    report().addRaw("devices", jsonArray(listed));
    return EXIT_NO_DEVICE;
}

// Waits until the chosen device is listed and its port opens. EXIT_OK when it is; otherwise the
// exit status (no device in time, several devices, a stop request).
int waitForDevice(const std::string &choice, double timeoutSeconds, Listing &listing,
                  std::size_t &index) {
    auto start = std::chrono::steady_clock::now();
    bool announced = false;
    for (;;) {
        listDevices(listing);
        Pick pick = pickDevice(choice, listing.devices, index);
        if (pick == Pick::Several) {
            return noDevice(pick, choice, listing.devices);
        }
        PortProbe probe{};
        if (pick == Pick::Found) {
            probe = probePort(listing.devices[index].port);
            if (probe.state == PortState::Free) {
                return EXIT_OK;
            }
        }
        if (!announced) {
            say(choice.empty() ? "waiting for a device (Ctrl-C stops)"
                               : "waiting for device " + printable(choice) + " (Ctrl-C stops)");
            announced = true;
        }
        double waited =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (timeoutSeconds > 0 && waited >= timeoutSeconds) {
            tell("tarn: no device was ready within " + formatDuration(timeoutSeconds));
            report().add("error", "no device was ready in time");
            if (pick != Pick::Found) {
                return noDevice(pick, choice, listing.devices);
            }
            // Listed, but its port did not open: say why, as the last look found it.
            for (const std::string &line : probe.details) {
                tell("  " + line);
            }
            return EXIT_NO_DEVICE;
        }
        if (!pause(WAIT_POLL_SECONDS)) {
            return stoppedStatus();
        }
    }
}

ProgressStyle progressStyle() {
    // A terminal that does not say its width is taken as the common 80 columns.
    constexpr int USUAL_COLUMNS = 80;
    bool terminal = isTerminal(stderr);
    int columns = terminal ? terminalColumns(stderr) : 0;
    return {terminal, terminal && columns <= 0 ? USUAL_COLUMNS : columns, ui().quiet || ui().json,
            ui().verbose};
}

// One command's use of the device: the link, what it launched and the temporary package, all
// cleaned up by finish() whatever happened on the way.
class Session {
public:
    explicit Session(const GlobalOptions &global) : global_(global) {}
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    int open();
    // Runs a request on the worker thread; EXIT_OK, the failure's status, or the stop's.
    // `packageBytes` scales an install's default time limit.
    int request(const std::string &what, const std::function<std::uint32_t()> &call,
                const std::string &requestName, ProgressReporter *progress = nullptr,
                std::uint64_t packageBytes = 0);
    void launching(const std::string &appName) { launched_ = appName; }
    void stopped() { launched_.clear(); }
    bool running() const { return !launched_.empty(); }
    const ListedDevice &device() const { return listing_.devices[chosen_]; }
    std::string temporaryPackage;

    // After the link dropped: "the device was unplugged" when the system says it is gone, else
    // that it fell silent.
    std::string whyLinkDropped() const;

    // Kills what this command launched if it did not end well, closes the link, removes the
    // temporary package; returns the exit status, a stop request's if one came.
    int finish(int status);

private:
    int choose(std::chrono::steady_clock::time_point start);
    int connectFailed(std::uint32_t result);
    void stopLaunched();

    const GlobalOptions &global_;
    Listing listing_;
    std::size_t chosen_ = 0;
    std::string launched_;
};

// The device chosen and, with --wait, waited for until what is left of the wait (0: no limit).
int Session::choose(std::chrono::steady_clock::time_point start) {
    if (global_.waitSeconds) {
        double limit = *global_.waitSeconds;
        if (limit > 0) {
            double waited =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            limit = std::max(limit - waited, WAIT_POLL_SECONDS);
        }
        return waitForDevice(global_.device, limit, listing_, chosen_);
    }
    listDevices(listing_);
    Pick pick = pickDevice(global_.device, listing_.devices, chosen_);
    return pick == Pick::Found ? EXIT_OK : noDevice(pick, global_.device, listing_.devices);
}

int Session::connectFailed(std::uint32_t result) {
    const ListedDevice &device = listing_.devices[chosen_];
    report().result(result);
    tell("tarn: connecting to " + serialText(device) + " on " + printable(device.port) +
         " failed: " + describeResult(result));
    // The same probe as `tarn doctor`: say why the port does not open.
    PortProbe probe = probePort(device.port);
    for (const std::string &line : probe.details) {
        tell("  " + line);
    }
    if (probe.state == PortState::Free) {
        tell("  The port opens now: the device may have been busy; try again.");
    }
    return exitStatusFor(result);
}

// With --wait, a port that is busy at the moment of connecting (another program opening it to
// see whether it is ready, say) is waited for like a device that is not there yet.
int Session::open() {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        int status = choose(start);
        if (status != EXIT_OK) {
            return status;
        }
        const ListedDevice &device = listing_.devices[chosen_];
        report().addRaw("device", deviceJson(device));
        std::uint32_t result = nuboDevConnect(&listing_.infos[chosen_].deviceId);
        if (result >= 1 && result <= NUBO_DEV_MAX_DEVICES) {
            say("connected to " + serialText(device) + " (" + kindDescription(device.kind) +
                ") on " + printable(device.port));
            return EXIT_OK;
        }
        double waited =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        bool waitGoesOn = global_.waitSeconds && result == NUBO_DEV_ERR_NO_DEVICE &&
                          (*global_.waitSeconds == 0 || waited < *global_.waitSeconds);
        if (!waitGoesOn) {
            return connectFailed(result);
        }
        if (!pause(WAIT_POLL_SECONDS)) {
            return stoppedStatus();
        }
    }
}

int Session::request(const std::string &what, const std::function<std::uint32_t()> &call,
                     const std::string &requestName, ProgressReporter *progress,
                     std::uint64_t packageBytes) {
    std::unique_ptr<ProgressReporter> spinner;
    if (progress == nullptr) {
        spinner = std::make_unique<ProgressReporter>(stderr, progressStyle(), requestName);
        progress = spinner.get();
    }
    double limit = global_.requestSeconds.value_or(defaultRequestSeconds(packageBytes));
    bool timeUp = false;
    std::uint32_t result = callLibrary(call, progress, limit, true, &timeUp);
    progress->finish();
    if (timeUp && result == NUBO_DEV_ERR_LINK_LOST) {
        report().result(result);
        report().add("error", requestName + ": no answer within " + secondsText(limit));
        tell("tarn: " + what + ": no answer from the device within " + secondsText(limit) +
             ", so tarn closed the link; the device may still carry it out");
        tell("  --timeout S sets the limit (0: none)");
        return EXIT_LINK_LOST;
    }
    if (stopStatus() != 0) {
        if (result != NUBO_DEV_OK && findResultCode(result) != nullptr) {
            // The request may have reached the device before the link was closed under it.
            tell("tarn: " + what +
                 " was cut short before the device answered; the device may "
                 "still carry it out");
        }
        return stopStatus();
    }
    report().result(result);
    if (result == NUBO_DEV_ERR_LINK_LOST) {
        int status = failed(what, result);
        tell("  " + whyLinkDropped());
        return status;
    }
    return result == NUBO_DEV_OK ? EXIT_OK : failed(what, result);
}

std::string Session::whyLinkDropped() const {
    const ListedDevice &dropped = device();
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(UNPLUG_SETTLE_SECONDS);
    do {
        Listing now;
        listDevices(now);
        bool listed = std::any_of(now.devices.begin(), now.devices.end(), [&](const auto &d) {
            return d.serial == dropped.serial && d.port == dropped.port;
        });
        if (!listed || portMissing(dropped.port)) {
            return "the device was unplugged";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return "the device sent nothing for more than 5 s";
}

void Session::stopLaunched() {
    const std::string name = launched_;
    launched_.clear();
    if (!ext::linkIsOpen()) {
        std::uint32_t slot = nuboDevConnect(&listing_.infos[chosen_].deviceId);
        if (slot < 1 || slot > NUBO_DEV_MAX_DEVICES) {
            tell("tarn: could not reconnect to stop " + printable(name) + ": " +
                 describeResult(slot));
            return;
        }
    }
    std::uint32_t result =
        callLibrary([] { return nuboDevKill(0); }, nullptr, CLEANUP_KILL_SECONDS, false);
    if (result == NUBO_DEV_OK) {
        say("stopped " + printable(name));
    } else if (findResultCode(result) != nullptr) {
        tell("tarn: stopping " + printable(name) + " failed: " + describeResult(result));
    } else {
        // Most likely it never started: the launch was cut short.
        detail("stopping " + printable(name) + ": " + describeResult(result));
    }
}

int Session::finish(int status) {
    bool stopping = stopStatus() != 0;
    // After a dropped link the device is gone or frozen: there is no one to ask.
    bool reachable = stopping || status != EXIT_LINK_LOST;
    if (!launched_.empty() && (stopping || status != EXIT_OK) && reachable) {
        stopLaunched();
    }
    nuboDevDisconnect();
    if (!temporaryPackage.empty()) {
        std::error_code ignored;
        fs::remove(temporaryPackage, ignored);
        temporaryPackage.clear();
    }
    return stopping ? stoppedStatus() : status;
}

std::string fileSizeText(const std::string &path) {
    std::error_code error;
    std::uintmax_t size = fs::file_size(hostPath(path), error);
    return error ? std::string("size unknown") : formatBytes(size);
}

void reportLimit(const PackLimitText &limit) {
    report()
        .add("error", limit.text)
        .addRaw("limit", JsonObject().add("name", limit.name).add("path", limit.path).text());
}

// What the measuring of the tree already shows cannot be packed, refused before packing.
int refuseUpFront(const std::string &sourceDir, const TreeSize &tree) {
    constexpr std::uint64_t MOST_ENTRIES = 0xFFFF;
    std::optional<PackLimitText> limit;
    if (!tree.tooLarge.empty()) {
        limit = packLimitText(PackStop::SourceTooLarge, printable(tree.tooLarge) + " (" +
                                                            formatBytes(tree.tooLargeBytes) + ")");
        limit->path = tree.tooLarge;
    } else if (tree.entries > MOST_ENTRIES) {
        limit =
            PackLimitText{printableName(sourceDir) + " holds " + std::to_string(tree.entries) +
                              " entries, folders included; a package holds at most " +
                              std::to_string(MOST_ENTRIES) + " (the format's counts are 16-bit)",
                          "too_many_entries", utf8Name(sourceDir)};
    }
    if (!limit) {
        return EXIT_OK;
    }
    tell("tarn: cannot pack " + printableName(sourceDir) + ": " + limit->text +
         "; nothing was packed");
    reportLimit(*limit);
    return EXIT_USAGE;
}

// Reads "ID-" at the start of `text`: a process id of 1 to 9 digits, 0 when the text does not
// start so; `rest` gets what follows the dash.
std::uint32_t leadingProcessId(std::string_view text, std::string_view &rest) {
    constexpr std::size_t MOST_DIGITS = 9;
    const std::size_t dash = text.find('-');
    const std::string_view digits = text.substr(0, dash);
    if (dash == std::string_view::npos || digits.empty() || digits.size() > MOST_DIGITS ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return 0;
    }
    rest = text.substr(dash + 1);
    return static_cast<std::uint32_t>(std::stoul(std::string(digits)));
}

// Removes the files of `folder` that `owner` says a tarn made (a nonzero process id) and left
// behind when it was killed: those of processes that no longer run.
void removeStaleFiles(const fs::path &folder,
                      const std::function<std::uint32_t(const std::string &)> &owner) {
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder, error)) {
        const std::uint32_t id = owner(entry.path().filename().string());
        std::error_code ignored;
        if (id != 0 && id != processId() && !processRunning(id) && entry.is_regular_file(ignored)) {
            fs::remove(entry.path(), ignored);
        }
    }
}

bool isCount(std::string_view text) {
    constexpr std::size_t MOST_DIGITS = 10;
    return !text.empty() && text.size() <= MOST_DIGITS &&
           text.find_first_not_of("0123456789") == std::string_view::npos;
}

constexpr char PACKING_MARK[] = ".tarn-";

// The process whose pack into the package named `packageName` made the file `name` beside it
// (PKG.tarn-ID-N, or a temporary file of the library's under that, PKG.tarn-ID-N.tarn-ID-N);
// 0 when it is none.
std::uint32_t packingOwner(const std::string &name, const std::string &packageName) {
    const std::string prefix = packageName + PACKING_MARK;
    std::string_view rest;
    if (!name.starts_with(prefix)) {
        return 0;
    }
    const std::uint32_t owner =
        leadingProcessId(std::string_view(name).substr(prefix.size()), rest);
    const std::size_t mark = rest.find(PACKING_MARK);
    std::string_view inner;
    const bool whole =
        mark == std::string_view::npos
            ? isCount(rest)
            : isCount(rest.substr(0, mark)) &&
                  leadingProcessId(rest.substr(mark + sizeof PACKING_MARK - 1), inner) != 0 &&
                  isCount(inner);
    return whole ? owner : 0;
}

// Where the library writes a pack for tarn to move to `packagePath` once it is whole: PKG.tarn-ID-N
// beside it, after the files of that name that killed packs left. The library leaves out of the
// walk what is at the path it writes; a hard link to the package already there has it leave that
// out as well wherever it meets it (the package inside the folder it packs). Empty when no name is
// free.
std::string packingPath(const std::string &packagePath) {
    const fs::path package = hostPath(packagePath);
    const std::string packageName = package.filename().string();
    removeStaleFiles(package.has_parent_path() ? package.parent_path() : fs::path("."),
                     [&](const std::string &name) { return packingOwner(name, packageName); });
    std::error_code error;
    const bool replacing = fs::is_regular_file(package, error);
    constexpr unsigned MOST_TRIES = 100;
    static unsigned made = 0;
    for (unsigned tries = 0; tries < MOST_TRIES; ++tries) {
        const std::string path =
            packagePath + PACKING_MARK + std::to_string(processId()) + "-" + std::to_string(made++);
        if (fs::exists(fs::symlink_status(hostPath(path), error))) {
            continue;
        }
        if (replacing) {
            // Where the system makes no link the walk may meet the package: it is packed then.
            fs::create_hard_link(package, hostPath(path), error);
        }
        return path;
    }
    return {};
}

// Packs `sourceDir` to a path of tarn's own and moves the package to `packagePath` once the
// library made it whole; an empty package is left off. Whatever fails, the path stays as it was.
std::uint32_t packAndPlace(const std::string &sourceDir, const std::string &packagePath) {
    const std::string packing = packingPath(packagePath);
    if (packing.empty()) {
        return NUBO_DEV_ERR_CREATE_PACKAGE;
    }
    std::uint32_t result = nuboDevCreatePackage(packing.c_str(), sourceDir.c_str());
    std::error_code error;
    if (result == NUBO_DEV_OK) {
        fs::rename(hostPath(packing), hostPath(packagePath), error);
        result = error ? NUBO_DEV_ERR_CREATE_PACKAGE : result;
    }
    if (result != NUBO_DEV_OK) {
        fs::remove(hostPath(packing), error);
    }
    return result;
}

// Packs into a package path that tarn may write. A failure, an empty package or a stop included,
// leaves the path as it was: tarn moves a package there only when it is whole.
int packInto(const std::string &sourceDir, const std::string &packagePath) {
    std::error_code error;
    say("packing " + printableName(sourceDir) + " into " + printableName(packagePath));
    const TreeSize tree = measureTree(hostPath(sourceDir), hostPath(packagePath));
    if (int status = refuseUpFront(sourceDir, tree); status != EXIT_OK) {
        return status;
    }
    ProgressReporter progress(stderr, progressStyle(), {}, tree);
    progress.replacing(hostPath(packagePath));
    std::uint32_t result =
        callLibrary([&] { return packAndPlace(sourceDir, packagePath); }, &progress);
    progress.finish();
    if (const std::vector<std::string> warnings = progress.warnings(); !warnings.empty()) {
        std::vector<std::string> texts;
        for (const std::string &warning : warnings) {
            texts.push_back(jsonString(warning));
        }
        report().addRaw("warnings", jsonArray(texts));
    }
    if (stopStatus() == 0) {
        report().result(result);
    }
    if (result != NUBO_DEV_OK && stopStatus() == 0) {
        if (const std::optional<PackLimitText> limit = progress.stop()) {
            tell("tarn: packing " + printableName(sourceDir) + " failed: " + limit->text);
            reportLimit(*limit);
            return exitStatusFor(result);
        }
    }
    if (result != NUBO_DEV_OK) {
        if (const std::string unreadable = progress.unreadableFile(); !unreadable.empty()) {
            tell("tarn: cannot read " + printableName(unreadable) +
                 " (no access, a dangling link, locked, not a regular file, or it changed while "
                 "it was packed)");
        }
        return stopStatus() != 0 ? stopStatus()
                                 : failed("packing " + printableName(sourceDir), result);
    }
    report().add("package", utf8Name(packagePath));
    std::uintmax_t size = fs::file_size(hostPath(packagePath), error);
    report().add("package_bytes", static_cast<std::int64_t>(error ? 0 : size));
    say("packed " + printableName(packagePath) + " (" + fileSizeText(packagePath) + ")");
    return EXIT_OK;
}

// Whether PKG may be replaced: nothing there, an empty file, or a ZIP package (a local header or,
// for an empty archive, an end record first).
bool mayReplacePackage(const std::string &packagePath) {
    std::error_code error;
    const fs::file_status status = fs::status(hostPath(packagePath), error);
    if (!fs::exists(status)) {
        return true;
    }
    if (fs::is_directory(status)) {
        tell("tarn: " + printableName(packagePath) +
             " is a folder; name the package file to write.");
        return false;
    }
    std::FILE *file = std::fopen(packagePath.c_str(), "rb");
    unsigned char start[4] = {};
    const std::size_t got = file != nullptr ? std::fread(start, 1, sizeof start, file) : 0;
    if (file != nullptr) {
        std::fclose(file);
    }
    const bool zip = got == 4 && start[0] == 'P' && start[1] == 'K' &&
                     ((start[2] == 3 && start[3] == 4) || (start[2] == 5 && start[3] == 6));
    if (zip || (file != nullptr && got == 0)) {
        return true;
    }
    tell("tarn: " + printableName(packagePath) +
         " exists and is no ZIP package; --force replaces it.");
    return false;
}

int installOverLink(Session &session, const std::string &packagePath, const std::string &appName) {
    say("installing " + printableName(packagePath) + " as " + printable(appName) + " (" +
        fileSizeText(packagePath) + ")");
    ProgressReporter progress(stderr, progressStyle(), "install");
    std::error_code error;
    std::uintmax_t size = fs::file_size(packagePath, error);
    int status = session.request(
        "installing " + printable(appName),
        [&] { return nuboDevInstall(0, packagePath.c_str(), appName.c_str()); }, "install",
        &progress, error ? 0 : size);
    report().add("bytes_sent", static_cast<std::int64_t>(progress.sent()));
    if (status == EXIT_OK) {
        say("installed " + printable(appName));
    }
    return status;
}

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

// The --output file, opened before anything is sent so an unusable one costs nothing.
class ConsoleCopy {
public:
    ConsoleCopy() = default;
    ConsoleCopy(const ConsoleCopy &) = delete;
    ConsoleCopy &operator=(const ConsoleCopy &) = delete;
    ~ConsoleCopy() { close(); }

    // EXIT_OK, or EXIT_USAGE after saying why the file cannot be written. With `append` what
    // the file holds stays, and the output goes after it.
    int open(const std::string &path, bool append = false) {
        path_ = path;
        if (path.empty()) {
            return EXIT_OK;
        }
        std::error_code error;
        if (fs::is_directory(path, error)) {
            return unusable("cannot write " + printable(path) + ": it is a folder");
        }
        file_ = std::fopen(path.c_str(), append ? "ab" : "wb");
        if (file_ == nullptr) {
            return unusable("cannot write " + printable(path) + ": " + std::strerror(errno));
        }
        return EXIT_OK;
    }
    std::FILE *file() const { return file_; }
    const std::string &path() const { return path_; }
    // False when closing lost data (a full disk).
    bool close() {
        bool closed = file_ == nullptr || std::fclose(file_) == 0;
        file_ = nullptr;
        return closed;
    }

private:
    std::string path_;
    std::FILE *file_ = nullptr;
};

Stamp stampOf(const ConsoleOptions &console) {
    return console.timestamp.empty()     ? Stamp::None
           : console.timestamp == "wall" ? Stamp::Wall
                                         : Stamp::Relative;
}

// Closes the writer and the copy after a stream that ended by `end`; says why it ended unless
// all went well, and returns the exit status.
int endStream(const Session &session, StreamEnd end, ConsoleWriter &writer, ConsoleCopy &copy) {
    writer.close();
    if (!writer.atLineStart() && !writer.outFailed()) {
        writeOut(standardOutput(), "\n");
    }
    bool copyClosed = copy.close();
    if (end == StreamEnd::Stopped) {
        return stopStatus();
    }
    if (writer.outFailed()) {
        tell("tarn: writing the console output to standard output failed (a closed pipe, a "
             "full disk)");
        return EXIT_OUTPUT_FAILED;
    }
    if (writer.copyFailed() || !copyClosed) {
        tell("tarn: writing " + printable(copy.path()) + " failed (is the disk full?)");
        return EXIT_OUTPUT_FAILED;
    }
    if (end == StreamEnd::LinkDropped) {
        tell("tarn: the link dropped: " + session.whyLinkDropped() + ".");
        return EXIT_LINK_LOST;
    }
    return EXIT_OK;
}

// Streams the console as `console` asks into stdout and `copy`.
int streamOverLink(const Session &session, const ConsoleOptions &console, ConsoleCopy &copy) {
    say(console.seconds > 0
            ? "console output for " + formatDuration(console.seconds) + " (Ctrl-C stops):"
            : "console output (Ctrl-C stops):");
    ConsoleWriter writer(standardOutput(), copy.file(), stampOf(console), ui().json);
    StreamEnd end = streamConsole(writer, std::chrono::steady_clock::now(), console.seconds);
    return endStream(session, end, writer, copy);
}

// `console --follow`: streams, and whenever the link drops marks the gap, waits for the device
// (the same serial) and streams on, until a stop request or a failed write.
int followConsole(const GlobalOptions &global, const ConsoleOptions &console, ConsoleCopy &copy) {
    GlobalOptions waiting = global;
    waiting.waitSeconds = 0;
    ConsoleWriter writer(standardOutput(), copy.file(), stampOf(console), ui().json);
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> lost;
    for (;;) {
        Session session(waiting);
        int status = session.open();
        if (status != EXIT_OK) {
            writer.close();
            copy.close();
            return session.finish(status);
        }
        captureConsole(); // what the device sends from now on, the mark below coming first
        const ListedDevice &device = session.device();
        if (lost) {
            double gap =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - *lost).count();
            writer.mark("connected", "connected again to " + serialText(device) + " on " +
                                         printable(device.port) + " at " +
                                         wallClockText(std::chrono::system_clock::now()) +
                                         ", after " + secondsText(gap));
        } else {
            say("console output, following the device across unplugs (Ctrl-C stops):");
        }
        StreamEnd end = streamConsole(writer, start, 0);
        if (end != StreamEnd::LinkDropped) {
            return session.finish(endStream(session, end, writer, copy));
        }
        lost = std::chrono::steady_clock::now();
        std::string why = session.whyLinkDropped();
        writer.mark("link_lost", "link lost at " + wallClockText(std::chrono::system_clock::now()) +
                                     ": " + why + "; waiting for the device");
        tell("tarn: the link dropped: " + why + "; waiting for the device again");
        std::string serial = device.serial;
        session.finish(EXIT_LINK_LOST);
        if (waiting.device.empty() && !serial.empty()) {
            waiting.device = serial; // a replug must not switch to another device
        }
    }
}

// After streaming ended well, stops what the command launched unless it was told to run on.
int stopAtEnd(Session &session, const std::string &appName, int status) {
    if (status != EXIT_OK || !session.running()) {
        return status;
    }
    say("stopping " + printable(appName));
    status = session.request(
        "stopping " + printable(appName), [] { return nuboDevKill(0); }, "kill");
    session.stopped();
    if (status == EXIT_OK) {
        say("stopped " + printable(appName));
    }
    return status;
}

// A name that lost characters on the way to the narrow interface names another file, if any:
// refused, saying why. EXIT_OK when every name arrived whole.
int refuseLostNames(std::initializer_list<const std::string *> names) {
    for (const std::string *name : names) {
        if (const std::optional<std::string> typed = typedOutsideCodePage(*name)) {
            return unusable(printable(*typed) + " has characters outside " + narrowCodePage() +
                            ", which the library's narrow interface cannot pass (it arrives as " +
                            printableName(*name) +
                            "); rename it, or let non-Unicode programs use UTF-8");
        }
    }
    return EXIT_OK;
}

// The source folder of pack and run, checked before anything is made.
int checkSourceFolder(const std::string &sourceDir, const char *afterwards) {
    std::error_code error;
    if (!fs::is_directory(hostPath(sourceDir), error)) {
        return unusable(printableName(sourceDir) + " is not a folder" + afterwards);
    }
    return EXIT_OK;
}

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
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return unusable("cannot read " + printableName(path) + ": " + std::strerror(errno));
    }
    std::fclose(file);
    return EXIT_OK;
}

} // namespace

double defaultRequestSeconds(std::uint64_t packageBytes) {
    return REQUEST_SECONDS + static_cast<double>(packageBytes) / INSTALL_BYTES_PER_SECOND;
}

std::string joinArguments(const std::vector<std::string> &arguments) {
    std::string joined;
    for (const std::string &argument : arguments) {
        joined += (joined.empty() ? "" : " ") + argument;
    }
    return joined;
}

namespace {

std::string deviceKey(const ListedDevice &device) {
    return device.id + "\n" + device.serial + "\n" + device.port;
}

// Prints one line (or JSON object) per device that came or went, until a stop request.
int watchDevices(Listing &listing) {
    std::map<std::string, ListedDevice> known;
    say("watching the devices (Ctrl-C stops)");
    for (;;) {
        listDevices(listing);
        std::map<std::string, ListedDevice> now;
        for (const ListedDevice &device : listing.devices) {
            now.emplace(deviceKey(device), device);
        }
        std::string lines;
        auto event = [&](const char *what, const ListedDevice &device) {
            if (ui().json) {
                lines += JsonObject()
                             .add("version", std::int64_t{JSON_VERSION})
                             .add("event", what)
                             .addRaw("device", deviceJson(device))
                             .text() +
                         "\n";
            } else {
                lines += std::string(what == std::string("added") ? "+ " : "- ") +
                         serialText(device) + "  " + kindDescription(device.kind) + "  " +
                         printable(device.port) + "\n";
            }
        };
        for (const auto &[key, device] : known) {
            if (now.find(key) == now.end()) {
                event("removed", device);
            }
        }
        for (const auto &[key, device] : now) {
            if (known.find(key) == known.end()) {
                event("added", device);
            }
        }
        known = std::move(now);
        if (!lines.empty() && !writeOut(standardOutput(), lines)) {
            return stoppedStatus();
        }
        if (!pause(WAIT_POLL_SECONDS)) {
            return stoppedStatus();
        }
    }
}

} // namespace

int listCommand(const GlobalOptions & /*global*/, bool watch, bool longForm) {
    Listing listing;
    if (watch) {
        return watchDevices(listing);
    }
    listDevices(listing);
    std::vector<std::string> devices;
    for (const ListedDevice &device : listing.devices) {
        devices.push_back(deviceJson(device));
    }
    report().addRaw("devices", jsonArray(devices));
    if (ui().json) {
        return EXIT_OK;
    }
    if (listing.devices.empty()) {
        say("no device is listed; `tarn doctor` explains why.");
        return EXIT_OK;
    }
    return writeOut(stdout, deviceTable(listing.devices, longForm)) ? EXIT_OK : stoppedStatus();
}

int waitCommand(const GlobalOptions &global, double timeoutSeconds) {
    Listing listing;
    std::size_t index = 0;
    int status = waitForDevice(global.device, timeoutSeconds, listing, index);
    if (status == EXIT_OK) {
        const ListedDevice &device = listing.devices[index];
        report().addRaw("device", deviceJson(device));
        say("ready: " + serialText(device) + " (" + kindDescription(device.kind) + ") on " +
            printable(device.port));
    }
    return status;
}

int packCommand(const GlobalOptions & /*global*/, const std::string &sourceDir,
                const std::string &packagePath, bool force) {
    if (int status = refuseLostNames({&sourceDir, &packagePath}); status != EXIT_OK) {
        return status;
    }
    if (int status = checkSourceFolder(sourceDir, "; nothing was packed"); status != EXIT_OK) {
        return status;
    }
    if (!force && !mayReplacePackage(packagePath)) {
        return EXIT_USAGE;
    }
    int status = packInto(sourceDir, packagePath);
    return stopStatus() != 0 ? stoppedStatus() : status;
}

int installCommand(const GlobalOptions &global, const std::string &packagePath,
                   const std::string &appName) {
    if (int status = checkPackageFile(packagePath); status != EXIT_OK) {
        return status;
    }
    Session session(global);
    int status = session.open();
    if (status == EXIT_OK) {
        status = installOverLink(session, packagePath, appName);
    }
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
        if (!launch.stopAtEnd) {
            session.stopped(); // launched as asked: it runs on however the stream ends
        }
        status = stopAtEnd(session, launch.appName, streamOverLink(session, console, copy));
    }
    if (status == EXIT_OK) {
        // Launched as asked: the application runs on after tarn.
        session.stopped();
    }
    return session.finish(status);
}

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

namespace {

// tarn run's temporary packages are named RUN_PACKAGE_PREFIX + PID + "-" + something + ".zip".
constexpr char RUN_PACKAGE_PREFIX[] = "tarn-run-";

// The process whose `tarn run` made a temporary package of this name; 0 when it is none.
std::uint32_t runPackageOwner(const std::string &name) {
    const std::string prefix = RUN_PACKAGE_PREFIX;
    std::string_view rest;
    return name.starts_with(prefix) && name.ends_with(".zip")
               ? leadingProcessId(std::string_view(name).substr(prefix.size()), rest)
               : 0;
}

// Removes, beside the one just made, the temporary packages of `tarn run`s that were killed
// before they could remove theirs.
void removeStaleRunPackages(const std::string &made) {
    removeStaleFiles(hostPath(made).parent_path(), runPackageOwner);
}

} // namespace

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
    std::string why;
    session.temporaryPackage =
        createTemporaryFile(RUN_PACKAGE_PREFIX + std::to_string(processId()) + "-", why);
    if (session.temporaryPackage.empty()) {
        tell("tarn: cannot create the temporary package: " + why);
        return EXIT_USAGE;
    }
    removeStaleRunPackages(session.temporaryPackage);
    int status = packInto(sourceDir, session.temporaryPackage);
    if (status == EXIT_OK) {
        status = session.open();
    }
    if (status == EXIT_OK) {
        status = installOverLink(session, session.temporaryPackage, launch.appName);
    }
    if (status == EXIT_OK) {
        std::error_code ignored;
        fs::remove(session.temporaryPackage, ignored);
        session.temporaryPackage.clear();
        LaunchRequest kept = launch;
        kept.keepLink = true;
        status = launchOverLink(session, kept);
    }
    if (status == EXIT_OK) {
        status = stopAtEnd(session, launch.appName, streamOverLink(session, console, copy));
    }
    return session.finish(status);
}

namespace {

// The nine names every tarn_device DLL exports.
const std::vector<std::string> &libraryExports() {
    static const std::vector<std::string> names{
        "nuboDevListDevices",   "nuboDevConnect", "nuboDevDisconnect",
        "nuboDevCreatePackage", "nuboDevInstall", "nuboDevUninstall",
        "nuboDevLaunch",        "nuboDevKill",    "nuboDevSetConsoleWrite"};
    return names;
}

struct Doctor {
    int problems = 0;
    std::vector<std::string> findings;
    std::string section;

    void heading(const std::string &text) {
        section = text;
        if (!ui().json) {
            writeOut(stdout, "\n" + text + "\n");
        }
    }
    void note(const char *kind, const std::string &text, const char *prefix) {
        findings.push_back(
            JsonObject().add("section", section).add("finding", kind).add("text", text).text());
        if (!ui().json) {
            writeOut(stdout, prefix + text + "\n");
        }
    }
    void fine(const std::string &text) { note("ok", text, "  ok: "); }
    void detail(const std::string &text) { note("detail", text, "      "); }
    void problem(const std::string &text) {
        ++problems;
        note("problem", text, "  PROBLEM: ");
    }

    void checkDll(const fs::path &dll, int hostBits, bool named);
    bool checkSharedObject(const fs::path &library, const std::string &file);
    bool checkLoad(const std::string &file, const std::string &kind, int bits, int hostBits);
    void checkDevice(const ListedDevice &device, const DeviceId &id);
};

// Loads the DLL where this system can (Windows): the final word on whether a host loads it.
bool Doctor::checkLoad(const std::string &file, const std::string &kind, int bits, int hostBits) {
    if (bits != processBits()) {
        return true; // tarn cannot load it itself; the header check said what a host gets
    }
    DllLoad load = loadDll(file, libraryExports());
    if (!load.tried) {
        return true;
    }
    constexpr unsigned long BAD_EXE_FORMAT = 193;
    constexpr unsigned long MOD_NOT_FOUND = 126;
    if (load.error == BAD_EXE_FORMAT) {
        problem(file +
                ": LoadLibrary fails with Windows error 193 (ERROR_BAD_EXE_FORMAT): not "
                "an image a " +
                std::to_string(hostBits) + "-bit process can load.");
    } else if (load.error == MOD_NOT_FOUND) {
        problem(file + ": LoadLibrary fails with Windows error 126 (ERROR_MOD_NOT_FOUND): a DLL "
                       "it imports is missing; copy the whole build output, or rebuild with "
                       "the static runtime.");
    } else if (load.error != 0) {
        problem(file + ": LoadLibrary fails with Windows error " + std::to_string(load.error) +
                ".");
    } else if (!load.missing.empty()) {
        std::string names;
        for (const std::string &name : load.missing) {
            names += (names.empty() ? "" : ", ") + name;
        }
        problem(file + ": " + kind + " that loads but lacks " + names +
                "; it is not a tarn_device build.");
    } else {
        return true;
    }
    return false;
}

// A Linux shared library where this system loads them: judged by loading it. False where it is
// not one this system can load (Windows, or no ELF image).
bool Doctor::checkSharedObject(const fs::path &library, const std::string &file) {
    SharedObjectLoad load = loadSharedObject(library.string(), libraryExports());
    if (!load.tried) {
        return false;
    }
    if (!load.error.empty()) {
        problem(file +
                ": a Linux shared library this system does not load: " + printable(load.error));
    } else if (!load.missing.empty()) {
        std::string names;
        for (const std::string &name : load.missing) {
            names += (names.empty() ? "" : ", ") + name;
        }
        problem(file + ": a Linux shared library that loads but lacks " + names +
                "; it is not a tarn_device build.");
    } else {
        fine(file + ": a Linux shared library with the nine exports; a host here loads it");
    }
    return true;
}

void Doctor::checkDll(const fs::path &dll, int hostBits, bool named) {
    std::string file = printable(dll.string());
    std::optional<PeImage> image = readPeImage(dll);
    if (!image && checkSharedObject(dll, file)) {
        return;
    }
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
    if (checkLoad(dll.string(), kind, bits, hostBits)) {
        fine(file + ": " + kind + "; a " + std::to_string(hostBits) + "-bit host loads it");
    }
}

void Doctor::checkDevice(const ListedDevice &device, const DeviceId &id) {
    std::string who = "device " + std::to_string(device.index) + " (" + serialText(device) + ")";
    if (device.port.empty() && device.transport == "usbip") {
        problem(who + " is attached over USB/IP (" + transportText(device) +
                ") but has no serial port yet: the kernel's cdc_acm driver has not bound it.");
        detail("The port appears a moment after `usbip attach`; when it does not, load the "
               "driver (sudo modprobe cdc_acm) and see dmesg for why it did not bind.");
        detail("usbip port lists what this machine has attached.");
        return;
    }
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
    fine(who + ": the link to " + printable(device.port) + " opens");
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

int doctorCommand(const GlobalOptions &global, const std::vector<std::string> &dlls, int hostBits,
                  const fs::path &programDir) {
    for (const std::string &dll : dlls) {
        std::error_code error;
        if (!fs::is_regular_file(dll, error)) {
            return unusable("--dll " + printable(dll) +
                            (fs::exists(dll, error) ? ": not a file" : ": no such file"));
        }
    }
    Doctor doctor;
    if (!ui().json) {
        writeOut(stdout, "tarn doctor: a " + std::to_string(processBits()) +
                             "-bit tarn; checking for a " + std::to_string(hostBits) +
                             "-bit host\n");
    }

    doctor.heading("Libraries");
    std::vector<fs::path> candidates = dllCandidates(dlls, programDir);
    if (candidates.empty()) {
        doctor.fine("no tarn_device DLL here to check (--dll FILE names one)");
    }
    for (const fs::path &dll : candidates) {
        doctor.checkDll(dll, hostBits, !dlls.empty());
    }

    doctor.heading("Devices");
    Listing listing;
    listDevices(listing);
    if (listing.devices.empty()) {
        doctor.problem("no device is listed.");
        for (const std::string &hint : noDeviceHints()) {
            doctor.detail(hint);
        }
    }
    std::size_t chosen = 0;
    bool choosing = !global.device.empty();
    Pick pick = pickDevice(global.device, listing.devices, chosen);
    for (std::size_t i = 0; i < listing.devices.size(); ++i) {
        if (choosing && (pick != Pick::Found || i != chosen)) {
            continue;
        }
        const ListedDevice &device = listing.devices[i];
        doctor.fine("device " + std::to_string(device.index) + ": " + serialText(device) + ", " +
                    kindDescription(device.kind) +
                    (device.transport == "usbip" ? ", over " + transportText(device) : ""));
        doctor.checkDevice(device, listing.infos[i].deviceId);
    }
    if (choosing && pick == Pick::NoMatch) {
        doctor.problem("no listed device matches \"" + printable(global.device) + "\".");
    }

    report().add("problems", std::int64_t{doctor.problems});
    report().addRaw("findings", jsonArray(doctor.findings));
    if (!ui().json) {
        writeOut(stdout, doctor.problems == 0
                             ? std::string("\nno problems found\n")
                             : "\n" + std::to_string(doctor.problems) + " problem" +
                                   (doctor.problems == 1 ? "" : "s") + " found\n");
    }
    return doctor.problems == 0 ? EXIT_OK : EXIT_DOCTOR_FOUND;
}

int codesCommand(const GlobalOptions & /*global*/, bool markdown) {
    std::vector<std::string> codes;
    for (const ResultCode &code : resultCodes()) {
        codes.push_back(JsonObject()
                            .add("name", code.name)
                            .add("value", static_cast<std::int64_t>(code.value))
                            .add("hex", hex32(code.value))
                            .add("meaning", code.meaning)
                            .add("action", code.action)
                            .text());
    }
    std::vector<std::string> statuses;
    for (const ExitStatusInfo &info : exitStatuses()) {
        statuses.push_back(JsonObject()
                               .add("status", std::int64_t{info.status})
                               .add("meaning", info.meaning)
                               .text());
    }
    report().addRaw("codes", jsonArray(codes)).addRaw("exit_statuses", jsonArray(statuses));
    if (ui().json) {
        return EXIT_OK;
    }
    std::string text;
    if (markdown) {
        text = resultCodesMarkdown() + "\n" + exitStatusesMarkdown();
    } else {
        for (const ResultCode &code : resultCodes()) {
            char line[256];
            std::snprintf(line, sizeof line, "%s  %-31s %s\n", hex32(code.value).c_str(), code.name,
                          code.meaning);
            text += line;
        }
        text += "\nexit statuses:\n";
        for (const ExitStatusInfo &info : exitStatuses()) {
            text += "  " + std::to_string(info.status) + "  " + info.meaning + "\n";
        }
    }
    return writeOut(stdout, text) ? EXIT_OK : EXIT_OUTPUT_FAILED;
}

} // namespace tarn::cli
