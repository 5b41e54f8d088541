/*
 * Turns a failure into a message for the user, an entry in the report and an exit status, so that
 * a command can simply return the value. The check functions run before any work is done: they
 * give EXIT_OK to go on, or the status from unusable() to stop.
 */
#include "failures.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "pack_host.h"
#include "report.h"
#include "result_codes.h"
#include "text.h"
#include "ui.h"

namespace tarn::cli {

namespace fs = std::filesystem;

int failed(const std::string &what, std::uint32_t result) {
    report().result(result);
    tell("tarn: " + what + " failed: " + describeResult(result));
    // A code missing from the table is taken to be the device program's own, so no advice can be
    // given for it.
    const ResultCode *code = findResultCode(result);
    if (code != nullptr) {
        tell("  what to do: " + std::string(code->action));
    } else {
        tell("  this is the device's own code for the request; the program on the device "
             "defines it");
    }
    return exitStatusFor(result);
}

int unusable(const std::string &what) {
    tell("tarn: " + what);
    report().add("error", what);
    return EXIT_USAGE;
}

int refuseLostNames(std::initializer_list<const std::string *> names) {
    for (const std::string *name : names) {
        // Stops at the first name that lost characters and shows both forms, as typed and as it
        // arrived.
        if (const std::optional<std::string> typed = typedOutsideCodePage(*name)) {
            return unusable(printable(*typed) + " has characters outside " + narrowCodePage() +
                            ", which the library's narrow interface cannot pass (it arrives as " +
                            printableName(*name) +
                            "); rename it, or let non-Unicode programs use UTF-8");
        }
    }
    return EXIT_OK;
}

int checkSourceFolder(const std::string &sourceDir, const char *afterwards) {
    std::error_code error;
    // With the error_code form, a path that cannot be examined counts as no folder and does not
    // throw.
    if (!fs::is_directory(hostPath(sourceDir), error)) {
        return unusable(printableName(sourceDir) + " is not a folder" + afterwards);
    }
    return EXIT_OK;
}

int checkPackageFolder(const std::string &packagePath) {
    fs::path folder = hostPath(packagePath).parent_path();
    std::error_code error;
    // A bare name such as out.zip has an empty parent, meaning the current folder, and is
    // accepted.
    if (folder.empty() || fs::is_directory(folder, error)) {
        return EXIT_OK;
    }
    return unusable("cannot write " + printableName(packagePath) + ": " +
                    printableName(fs::path(packagePath).parent_path().string()) +
                    (fs::exists(folder, error) ? " is not a folder" : " does not exist") +
                    "; nothing was packed");
}

} // namespace tarn::cli
