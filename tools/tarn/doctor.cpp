/*
 * Checks library files first and listed devices second, printing each finding as it is made and
 * keeping it for the JSON report. doctorCommand drives both passes through one Doctor, whose
 * problem count decides the exit status. A file goes through checkDll, which reads its PE header,
 * hands a file without one to checkSharedObject, and leaves the real load to checkLoad. A device
 * goes through checkDevice, which ends by opening the link and closing it again. Each section's
 * heading must be set before its findings, because every finding records the current section.
 */
#include "doctor.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "command_line.h"
#include "devices.h"
#include "failures.h"
#include "host.h"
#include "json.h"
#include "pe_image.h"
#include "report.h"
#include "result_codes.h"
#include "tarn_device.h"
#include "text.h"
#include "ui.h"

namespace tarn::cli {

namespace fs = std::filesystem;

namespace {

// The nine names every tarn_device DLL exports.
const std::vector<std::string> &libraryExports() {
    static const std::vector<std::string> names{
        "nuboDevListDevices",   "nuboDevConnect", "nuboDevDisconnect",
        "nuboDevCreatePackage", "nuboDevInstall", "nuboDevUninstall",
        "nuboDevLaunch",        "nuboDevKill",    "nuboDevSetConsoleWrite"};
    return names;
}

// Gathers the findings of one run. Only problem() raises the count, so whatever is reported
// through fine() or detail() leaves the exit status at EXIT_OK. In JSON mode the text lines are
// held back, but the findings are still collected.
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
    // Stores the finding as finished JSON text, so jsonArray only has to join them at the end. The
    // section is copied in here, which is why a later heading() does not change earlier findings.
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

    // `named` is true when the user gave the file with --dll. A width the host cannot load is then
    // a problem; for a file merely found by the search it is an ok finding. Each call reports
    // exactly one finding, whichever branch it ends in.
    void checkDll(const fs::path &dll, int hostBits, bool named);
    bool checkSharedObject(const fs::path &library, const std::string &file, int hostBits,
                           bool named);
    bool checkLoad(const std::string &file, const std::string &kind, int bits, int hostBits);
    void checkDevice(const ListedDevice &device, const DeviceId &id);
};

// Loads the DLL where this system can (Windows): the final word on whether a host loads it.
bool Doctor::checkLoad(const std::string &file, const std::string &kind, int bits, int hostBits) {
    if (bits != processBits()) {
        return true; // tarn cannot load it itself; the header check said what a host gets
    }
    DllLoad load = loadDll(file, libraryExports());
    // True means that no problem was reported, not that a load took place. Where loading was not
    // tried, the header's verdict stands and checkDll goes on to report the file as fine.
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
        // The image loaded, so it is valid for this width; what remains is whether it has all nine
        // exports. The missing ones are joined with commas into a single problem.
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

// A Linux shared library where this system loads them: judged by its class against the host's
// width, then by loading it when it is tarn's own width. False where it is not one this system
// can load (Windows, or no ELF image).
bool Doctor::checkSharedObject(const fs::path &library, const std::string &file, int hostBits,
                               bool named) {
    // A width of 0 passes both width tests below and goes on to the load attempt, which then
    // settles what the file is.
    int bits = elfBits(library);
    // With a 64-bit host, a 32-bit library named by --dll is a problem, while one found by the
    // search is fine. Both return true, so that checkDll stops and does not also call the file a
    // broken DLL.
    if (bits != 0 && bits != hostBits) {
        std::string kind = "a " + std::to_string(bits) + "-bit Linux shared library";
        if (named) {
            problem(file + ": " + kind + "; a " + std::to_string(hostBits) +
                    "-bit host cannot load it (dlopen: wrong ELF class).");
        } else {
            fine(file + ": " + kind + ", for " + std::to_string(bits) + "-bit hosts only");
        }
        return true;
    }
    // The library suits the host but not tarn itself, as with --host-bits 32 and a 32-bit library
    // under a 64-bit tarn. A load here would fail because of tarn's width and say nothing about
    // the host, so the exports go unchecked and the finding says so.
    if (bits != 0 && bits != processBits()) {
        fine(file + ": a " + std::to_string(bits) + "-bit Linux shared library, for " +
             std::to_string(bits) + "-bit hosts (a " + std::to_string(processBits()) +
             "-bit tarn cannot load it to check its exports)");
        return true;
    }
    SharedObjectLoad load = loadSharedObject(library.string(), libraryExports());
    // False sends checkDll on to its message that the file is no Windows DLL.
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

// The tests run from the most specific fault to the final load: file type, name against width,
// width against the host, then loading. Each one returns after its finding, so a later test can
// rely on the earlier ones having passed.
void Doctor::checkDll(const fs::path &dll, int hostBits, bool named) {
    std::string file = printable(dll.string());
    std::optional<PeImage> image = readPeImage(dll);
    if (!image && checkSharedObject(dll, file, hostBits, named)) {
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
    // Only the end of the stem counts, so tarn_device64.dll is held to 64 bits and a name with
    // neither ending is not judged. This comes before the host's width is compared: a 32-bit image
    // called tarn_device64.dll would otherwise pass as fine for 32-bit hosts when the search found
    // it.
    bool namedFor64 = stem.ends_with("64");
    bool namedFor32 = stem.ends_with("32");
    if ((namedFor64 && bits != 64) || (namedFor32 && bits != 32)) {
        problem(file + ": " + kind + ", although its name says otherwise; rebuild it with the " +
                (namedFor64 ? "win64" : "win32") + " preset.");
        return;
    }
    // Both DLLs often lie side by side, so finding tarn_device32.dll while checking for a 64-bit
    // host is expected and only noted. Naming it with --dll asks whether this host can load it,
    // and then the answer is a problem.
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

// Goes from the port's name to the port's state to a real connection, and stops at the first
// failure, so a device adds at most one to the problem count. The further advice is given as
// details, which are not counted.
void Doctor::checkDevice(const ListedDevice &device, const DeviceId &id) {
    std::string who = "device " + std::to_string(device.index) + " (" + serialText(device) + ")";
    // Must come before the general test for an empty port below, which would blame the port's name
    // or its driver and leave out the USB/IP advice.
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
    // The port is probed before the library opens it, because the probe can explain what is in the
    // way. A port that is not free must come with at least one detail: the first becomes the
    // problem, the rest follow as details.
    PortProbe probe = probePort(device.port);
    if (probe.state != PortState::Free) {
        problem(who + ": " + probe.details.front());
        for (std::size_t i = 1; i < probe.details.size(); ++i) {
            detail(probe.details[i]);
        }
        return;
    }
    // One return value carries both outcomes: 1 to NUBO_DEV_MAX_DEVICES is the slot of an open
    // link, and anything else, 0 included, is treated as a result code to describe.
    std::uint32_t result = nuboDevConnect(&id);
    if (result < 1 || result > NUBO_DEV_MAX_DEVICES) {
        problem(who + ": the library cannot open the link: " + describeResult(result));
        return;
    }
    // The link was opened only as a test. Closing it at once leaves none open when the next device
    // is tried.
    nuboDevDisconnect();
    fine(who + ": the link to " + printable(device.port) + " opens");
}

// Files named by the user replace the search altogether, so the result is either all named or all
// found. doctorCommand relies on this when it passes one `named` value for the whole list.
std::vector<fs::path> dllCandidates(const std::vector<std::string> &named,
                                    const fs::path &programDir) {
    std::vector<fs::path> found;
    if (!named.empty()) {
        found.assign(named.begin(), named.end());
        return found;
    }
    for (const fs::path &dir : {programDir, fs::current_path()}) {
        for (const char *name : {"tarn_device64.dll", "tarn_device32.dll", "libtarn_device.so"}) {
            std::error_code error;
            fs::path candidate = dir / name;
            // Run from its own folder, tarn would meet the same file in both directories.
            // equivalent() compares the files themselves, so two spellings of one path, or a link
            // to it, still count once. With the error_code forms a candidate that does not exist
            // is passed over without an exception.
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

int doctorCommand(const GlobalOptions &global, const std::vector<std::string> &dlls, int hostBits,
                  const fs::path &programDir) {
    // Every --dll file is tested before anything is printed or checked, so a mistyped name ends in
    // a usage error and not in half a report. A symbolic link to a regular file passes, because
    // is_regular_file follows links.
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
        doctor.fine("no tarn_device library here to check (--dll FILE names one)");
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
    if (std::string note = unseenDevicesNote(listing); !note.empty()) {
        doctor.problem(note + ".");
    }
    // The pick matters only when a device was chosen. Without a choice its result is ignored and
    // every listed device is checked, even when there are several.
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
        // The record and its identifier are taken by the same index, so listing.devices and
        // listing.infos must stay in the same order.
        doctor.checkDevice(device, listing.infos[i].deviceId);
    }
    // Pick::NoneListed is left out because an empty listing has already been counted as a problem
    // above.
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

// Holds the option values between parsing and running. A host of tarn's own width is assumed until
// --host-bits says otherwise.
struct DoctorState {
    std::vector<std::string> dlls;
    int hostBits = processBits();
};

} // namespace

void defineDoctor(Cli &cli) {
    // Shared with the command, because the options write into this object when the command line is
    // parsed, after this function has returned.
    auto doctor = std::make_shared<DoctorState>();
    CLI::App *doctorCmd = cli.command<DoctorState>(
        "doctor", "explain what stands between you and a working link", doctor,
        [&cli](const GlobalOptions &global, DoctorState &state) {
            // `cli` is captured by reference and programDir is read when the command runs, so the
            // Cli must outlive the command.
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
}

} // namespace tarn::cli
