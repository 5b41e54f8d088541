#include "pack.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "bridge/tarn_device_ext.h"
#include "command_line.h"
#include "failures.h"
#include "format.h"
#include "host.h"
#include "json.h"
#include "options.h"
#include "pack_host.h"
#include "progress.h"
#include "report.h"
#include "result_codes.h"
#include "tarn_device.h"
#include "text.h"
#include "ui.h"

namespace tarn::cli {

namespace fs = std::filesystem;

namespace {

void reportLimit(const PackLimitText &limit) {
    report()
        .add("error", limit.text)
        .addRaw("limit", JsonObject().add("name", limit.name).add("path", limit.path).text());
}

// What the measuring of the tree already shows cannot be packed, refused before packing.
int refuseUpFront(const std::string &sourceDir, const TreeSize &tree) {
    std::optional<PackLimitText> limit;
    if (!tree.tooLarge.empty()) {
        limit = packLimitText(PackStop::SourceTooLarge, printable(tree.tooLarge) + " (" +
                                                            formatBytes(tree.tooLargeBytes) + ")");
        limit->path = tree.tooLarge;
    } else if (tree.entries > ext::MOST_PACKAGE_ENTRIES) {
        limit = PackLimitText{printableName(sourceDir) + " holds " + std::to_string(tree.entries) +
                                  " entries, folders included; a package holds at most " +
                                  std::to_string(ext::MOST_PACKAGE_ENTRIES) +
                                  " (the format's counts are 16-bit)",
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
        if (id != 0 && id != ext::processId() && !ext::processRunning(id) &&
            entry.is_regular_file(ignored)) {
            fs::remove(entry.path(), ignored);
        }
    }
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

std::string fileSizeText(const std::string &path) {
    std::error_code error;
    std::uintmax_t size = fs::file_size(hostPath(path), error);
    return error ? std::string("size unknown") : formatBytes(size);
}

int packInto(const std::string &sourceDir, const std::string &packagePath) {
    std::error_code error;
    say("packing " + printableName(sourceDir) + " into " + printableName(packagePath));
    const TreeSize tree = measureTree(hostPath(sourceDir), hostPath(packagePath));
    if (int status = refuseUpFront(sourceDir, tree); status != EXIT_OK) {
        return status;
    }
    ProgressReporter progress(stderr, progressStyle(), {}, tree);
    const std::string destination = packageDestination(packagePath);
    progress.replacing(hostPath(destination));
    // The library puts the package in place only when whole, and leaves the path alone for a
    // tree without files.
    std::uint32_t result = callLibrary(
        [&] { return ext::createPackage(packagePath.c_str(), sourceDir.c_str(), true); },
        [&progress] { progress.tick(); });
    progress.finish();
    if (const std::vector<std::string> warnings = progress.warnings(); !warnings.empty()) {
        std::vector<std::string> texts;
        texts.reserve(warnings.size());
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
    if (result != NUBO_DEV_OK && stopStatus() == 0) {
        // The source is at fault, not the target folder the code's own advice names.
        if (const std::string unreadable = progress.unreadableFile(); !unreadable.empty()) {
            tell("tarn: cannot read " + printableName(unreadable) +
                 " (no access, a dangling link, locked, not a regular file, or it changed while "
                 "it was packed); nothing was packed and " +
                 printableName(packagePath) + " is as it was");
            tell("  what to do: make that file readable, or move it out of " +
                 printableName(sourceDir));
            report().add("unreadable", utf8Name(unreadable));
            return exitStatusFor(result);
        }
    }
    if (result != NUBO_DEV_OK) {
        return stopStatus() != 0 ? stopStatus()
                                 : failed("packing " + printableName(sourceDir), result);
    }
    report().add("package", utf8Name(packagePath));
    std::uintmax_t size = fs::file_size(hostPath(packagePath), error);
    report().add("package_bytes", static_cast<std::int64_t>(error ? 0 : size));
    say("packed " + printableName(packagePath) + " (" + fileSizeText(packagePath) + ")");
    return EXIT_OK;
}

std::string createRunPackage(std::string &why) {
    std::string made =
        createTemporaryFile(RUN_PACKAGE_PREFIX + std::to_string(ext::processId()) + "-", why);
    if (!made.empty()) {
        removeStaleRunPackages(made);
    }
    return made;
}

namespace {

int packCommand(const GlobalOptions & /*global*/, const std::string &sourceDir,
                const std::string &packagePath, bool force) {
    if (int status = refuseLostNames({&sourceDir, &packagePath}); status != EXIT_OK) {
        return status;
    }
    if (int status = checkSourceFolder(sourceDir, "; nothing was packed"); status != EXIT_OK) {
        return status;
    }
    if (int status = checkPackageFolder(packagePath); status != EXIT_OK) {
        return status;
    }
    if (!force && !mayReplacePackage(packagePath)) {
        return EXIT_USAGE;
    }
    int status = packInto(sourceDir, packagePath);
    return stopStatus() != 0 ? stoppedStatus() : status;
}

struct PackState {
    std::string sourceDir;
    std::string packagePath;
    bool force = false;
};

} // namespace

void definePack(Cli &cli) {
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
}

} // namespace tarn::cli
