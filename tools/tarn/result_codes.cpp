#include "result_codes.h"

#include <array>
#include <cstdio>

#include "bridge/tarn_device_ext.h"
#include "format.h"
#include "tarn_device.h"

namespace tarn::cli {

std::string silenceText() {
    return "the device sent nothing for more than " + limitText(ext::SILENCE_LIMIT_MS);
}

namespace {

const std::string LINK_LOST_MEANING =
    "the link dropped while a request waited (" + silenceText() + ", or was unplugged)";

const std::array<ResultCode, 10> CODES{{
    {NUBO_DEV_OK, "NUBO_DEV_OK", "ok", "success", "nothing"},
    {NUBO_DEV_ERR_NOT_CONNECTED, "NUBO_DEV_ERR_NOT_CONNECTED", "not connected", "no link is open",
     "connect first; if the link dropped, check the cable and that the device answers, then "
     "connect again"},
    {NUBO_DEV_ERR_OPEN_PACKAGE, "NUBO_DEV_ERR_OPEN_PACKAGE", "cannot open package",
     "the package file cannot be read, or is 2 GiB or larger",
     "check the path and its read permission; make the package with `tarn pack`"},
    {NUBO_DEV_ERR_EMPTY_PACKAGE, "NUBO_DEV_ERR_EMPTY_PACKAGE", "empty package",
     "the source folder held no file to pack",
     "check that the folder exists and holds at least one file (the library leaves its folder "
     "entries in the output file; tarn leaves the path as it was)"},
    {NUBO_DEV_ERR_NO_DEVICE, "NUBO_DEV_ERR_NO_DEVICE", "no device",
     "no listed device has that id, or its port cannot be opened",
     "list the devices again; `tarn doctor` tells why the port does not open"},
    {NUBO_DEV_ERR_CREATE_PACKAGE, "NUBO_DEV_ERR_CREATE_PACKAGE", "cannot create package",
     "the package file cannot be written",
     "check that the target folder exists and is writable and that the disk has room"},
    {NUBO_DEV_ERR_ALREADY_CONNECTED, "NUBO_DEV_ERR_ALREADY_CONNECTED", "already connected",
     "a link is already open", "disconnect first; one link is open at a time"},
    {NUBO_DEV_ERR_IN_CALLBACK, "NUBO_DEV_ERR_IN_CALLBACK", "request inside the callback",
     "a request was made inside the console callback, whose thread alone reads the answer",
     "make the request from the host's own thread, after the callback has returned"},
    {NUBO_DEV_ERR_TOO_LARGE, "NUBO_DEV_ERR_TOO_LARGE", "request too large",
     "the application name and arguments do not fit one message (4 GiB)",
     "shorten the application name or the arguments"},
    {NUBO_DEV_ERR_LINK_LOST, "NUBO_DEV_ERR_LINK_LOST", "link lost", LINK_LOST_MEANING.c_str(),
     "check the cable and that the device program runs, then connect again"},
}};

// Rows are printed in this order. Nothing ties them to the ExitStatus enum, so a status added
// there needs its row here and a larger size.
constexpr std::array<ExitStatusInfo, 10> EXIT_STATUSES{{
    {EXIT_OK, "success"},
    {EXIT_LIBRARY_ERROR, "the library reported an error (any code but link lost)"},
    {EXIT_DEVICE_ERROR, "the device answered with a nonzero result"},
    {EXIT_USAGE, "bad command line, or a file named on it cannot be used"},
    {EXIT_LINK_LOST, "the link dropped during a request or while the console was streamed, or a "
                     "request went unanswered past its --timeout"},
    {EXIT_NO_DEVICE, "no device is listed, none matches -s, several are listed and -s names "
                     "none, or --wait ran out"},
    {EXIT_DOCTOR_FOUND, "`tarn doctor` found something that stands in the way"},
    {EXIT_OUTPUT_FAILED, "standard output or the --output file could not be written (a closed "
                         "pipe, a full disk)"},
    {EXIT_INTERRUPTED, "interrupted by Ctrl-C (after cleaning up)"},
    {EXIT_TERMINATED, "stopped by SIGTERM, SIGHUP (which a shell shows as 129) or the console "
                      "closing (after cleaning up)"},
}};

} // namespace

// The span looks into a constant table with static storage, so callers may keep it.
std::span<const ResultCode> resultCodes() {
    return CODES;
}

std::span<const ExitStatusInfo> exitStatuses() {
    return EXIT_STATUSES;
}

// Success has a row too, so a non-null result means "one of the library's codes", not "failed".
// The pointer leads into the static table and stays valid.
const ResultCode *findResultCode(std::uint32_t value) {
    for (const ResultCode &code : CODES) {
        if (code.value == value) {
            return &code;
        }
    }
    return nullptr;
}

std::string hex32(std::uint32_t value) {
    // Exactly enough: two characters for 0x, eight digits and the terminating zero.
    char text[11];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

std::string describeResult(std::uint32_t value) {
    const ResultCode *code = findResultCode(value);
    if (code == nullptr) {
        return "device result " + hex32(value);
    }
    return std::string(code->label) + " (" + hex32(value) + "): " + code->meaning;
}

int exitStatusFor(std::uint32_t result) {
    // Success and the lost link are settled before the lookup because both have rows in CODES and
    // would otherwise come out as EXIT_LIBRARY_ERROR. After that the row decides: 0x80010001 has
    // one and gives 1, while 5 has none and gives 2.
    if (result == NUBO_DEV_OK) {
        return EXIT_OK;
    }
    if (result == NUBO_DEV_ERR_LINK_LOST) {
        return EXIT_LINK_LOST;
    }
    return findResultCode(result) != nullptr ? EXIT_LIBRARY_ERROR : EXIT_DEVICE_ERROR;
}

std::string resultCodesMarkdown() {
    std::string out = "| code | value | meaning | what to do |\n|---|---|---|---|\n";
    for (const ResultCode &code : CODES) {
        // Starting from a std::string makes each + a string concatenation; two plain character
        // pointers cannot be added.
        out += std::string("| `") + code.name + "` | " + hex32(code.value) + " | " + code.meaning +
               " | " + code.action + " |\n";
    }
    // Device results have no row in CODES, so the loop cannot print this line and it is added by
    // hand.
    out += "| any other value | — | the device's own result for the request, passed through "
           "unchanged | see the documentation of the program on the device |\n";
    return out;
}

std::string exitStatusesMarkdown() {
    std::string out = "| exit status | meaning |\n|---|---|\n";
    for (const ExitStatusInfo &info : EXIT_STATUSES) {
        out += "| " + std::to_string(info.status) + " | " + info.meaning + " |\n";
    }
    return out;
}

} // namespace tarn::cli
