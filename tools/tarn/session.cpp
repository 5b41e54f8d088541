#include "session.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <thread>

#include "bridge/tarn_device_ext.h"
#include "failures.h"
#include "format.h"
#include "host.h"
#include "progress.h"
#include "report.h"
#include "result_codes.h"
#include "tarn_device.h"
#include "text.h"
#include "ui.h"

namespace tarn::cli {

namespace fs = std::filesystem;

namespace {

// How long the cleanup's kill may take before tarn gives up on the device.
constexpr double CLEANUP_KILL_SECONDS = 5.0;

// How long a dropped device may still look attached: the system removes its port and listing
// entry a moment after the hang-up.
constexpr double UNPLUG_SETTLE_SECONDS = 0.5;

// A request's time limit when --timeout does not set one.
constexpr double REQUEST_SECONDS = 30.0;

constexpr double INSTALL_BYTES_PER_SECOND = 64.0 * 1024;

} // namespace

std::uint32_t answerLimitMs(double seconds) {
    const double milliseconds = std::ceil(seconds * 1000);
    return milliseconds >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(milliseconds);
}

double defaultRequestSeconds(std::uint64_t packageBytes) {
    return REQUEST_SECONDS + static_cast<double>(packageBytes) / INSTALL_BYTES_PER_SECOND;
}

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
    // The library's own limit, from the request's last byte: an upload's time never counts.
    ext::setAnswerLimit(answerLimitMs(limit));
    std::uint32_t result = callLibrary(call, [progress] { progress->tick(); });
    progress->finish();
    if (ext::answerLimitReached() && result == NUBO_DEV_ERR_LINK_LOST) {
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
    return silenceText();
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
    ext::setAnswerLimit(answerLimitMs(CLEANUP_KILL_SECONDS));
    std::uint32_t result = callLibrary([] { return nuboDevKill(0); }, {}, false);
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
    removeTemporaryPackage();
    return stopping ? stoppedStatus() : status;
}

void Session::removeTemporaryPackage() {
    if (!temporaryPackage.empty()) {
        std::error_code ignored;
        fs::remove(temporaryPackage, ignored);
        temporaryPackage.clear();
    }
}

} // namespace tarn::cli
