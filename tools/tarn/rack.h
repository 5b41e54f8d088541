// A rack: one command for several devices at once. The library keeps one link per process, so
// tarn starts itself again once per device (a worker, with that device's -s) and runs them all
// at once, tagging each line with its device's serial, and ends with a summary and the most
// severe outcome.
#pragma once

#include <string>

#include "devices.h"
#include "options.h"

namespace tarn::cli {

// Whether the command line names several devices: -s more than once, or --all.
bool rackRequested(const GlobalOptions &global);

// The command line as tarn was started with it, for its workers.
void setRackCommandLine(int argc, char **argv);

// Runs the command on each named device, one worker each. `packDir` (for `run`) is packed once
// here and every worker installs that package.
int rackCommand(const GlobalOptions &global, const std::string &command,
                const std::string &packDir);

// A worker's outcome for its rack: the result of its last request, then its document. False
// when the file could not be written.
bool writeWorkerReport(const std::string &path, const std::string &command, int status);

// The order of severity in which a rack's exit status is chosen, most severe first.
int severityRank(int status);

} // namespace tarn::cli
