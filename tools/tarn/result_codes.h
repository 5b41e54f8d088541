// Every result the library can return, named and explained in one table, and the exit statuses
// of the tarn command. The README's tables are printed from here (`tarn codes --markdown`).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tarn::cli {

struct ResultCode {
    std::uint32_t value;
    const char *name;    // the constant in tarn_device.h
    const char *label;   // short words printed before the value
    const char *meaning; // what happened
    const char *action;  // what the user can do about it
};

// The library's own codes, NUBO_DEV_OK first.
std::span<const ResultCode> resultCodes();

// The entry for `value`, or nullptr for a value that is the device's own result.
const ResultCode *findResultCode(std::uint32_t value);

// "not connected (0x80010001): no link is open", or for a device's own result
// "device result 0x00000005". Always 0x and eight hex digits.
std::string describeResult(std::uint32_t value);

std::string hex32(std::uint32_t value);

// Why the library drops a link that has gone quiet: "the device sent nothing for more than 5 s".
std::string silenceText();

// Exit statuses of the tarn command.
enum ExitStatus : int {
    EXIT_OK = 0,
    EXIT_LIBRARY_ERROR = 1, // the library returned one of its codes (not LINK_LOST)
    EXIT_DEVICE_ERROR = 2,  // the device answered a request with a nonzero result
    EXIT_USAGE = 3,         // bad command line, or a file named on it cannot be used
    EXIT_LINK_LOST = 4,     // the link dropped during a request or while streaming the console
    EXIT_NO_DEVICE = 5,     // no device listed, or none with the chosen serial
    EXIT_DOCTOR_FOUND = 6,  // `tarn doctor` found something that stands in the way
    EXIT_OUTPUT_FAILED = 7, // stdout or --output could not be written (closed pipe, full disk)
    EXIT_INTERRUPTED = 130, // Ctrl-C
    EXIT_TERMINATED = 143,  // SIGTERM, or Windows closing the console
};

struct ExitStatusInfo {
    int status;
    const char *meaning;
};
std::span<const ExitStatusInfo> exitStatuses();

// The exit status for a failed request's result: 1 for a library code, 4 for LINK_LOST, 2 for a
// device's own result. 0 for NUBO_DEV_OK.
int exitStatusFor(std::uint32_t result);

// Both tables as Markdown, exactly as the README carries them.
std::string resultCodesMarkdown();
std::string exitStatusesMarkdown();

} // namespace tarn::cli
