// What the tarn command needs from the operating system beyond the library: terminal detection
// and the port checks of `tarn doctor`. host_posix.cpp and host_win32.cpp implement it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace tarn::cli {

// Whether the stream is an interactive terminal (progress bars redraw only there).
bool isTerminal(std::FILE *stream);

// Points the library at a device tree other than the system's: devices from <root>/sys, ports
// in <root>/dev (what `tarn-devsim --sysfs-tree DIR` writes). Linux only; false elsewhere or
// when the root is too long.
bool useDeviceTree(const std::string &root);

enum class PortState { Free, Missing, Busy, Denied, Failed };

struct PortProbe {
    PortState state;
    std::vector<std::string> details; // what was found and what to do, one line each
};

// Opens the port exclusively the way the library does, closes it again, and explains a failure:
// missing, held by another process (naming it where the system can), or not permitted.
PortProbe probePort(const std::string &path);

// Where this system lists USB devices and what to look at when none qualifies.
std::vector<std::string> noDeviceHints();

} // namespace tarn::cli
