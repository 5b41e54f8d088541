// What the tarn command needs from the operating system beyond the library: terminals, stop
// requests, temporary files, library loading, the device tree, how a device is attached, the port
// checks of `tarn doctor` and a rack's worker processes. Each job has a file per system, named
// for it: terminal_posix.cpp and terminal_win32.cpp, stop_requests_*, files_*, library_load_*,
// device_tree_*, transport_*, port_probe_*, worker_process_*.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace tarn::cli {

// Whether the stream is an interactive terminal (progress bars redraw only there).
bool isTerminal(std::FILE *stream);

// The terminal's width in columns, or 0 when the stream is no terminal or it is unknown.
int terminalColumns(std::FILE *stream);

// From here on Ctrl-C and a termination request (SIGINT; SIGTERM or SIGHUP; on Windows the
// console's Ctrl-C and Ctrl-Break, and its close, logoff and shutdown events) are only recorded,
// and a write to a closed pipe fails instead of ending the process.
void catchStopRequests();

// The exit status a recorded stop request asks for: 130 for Ctrl-C, 143 for a termination
// request; 0 when none came.
int stopRequestStatus();

// After the cleanup that a recorded stop request ran: where the system ends processes by signals
// (posix), ends this one by that signal with its default action, so a shell sees the signal (a
// `while` loop stops at one Ctrl-C) rather than a mere exit status. Returns when no signal came,
// and on Windows, where the exit status says it all.
void endByStopSignal();

// Whether the stream is a pipe whose reading end has been closed.
bool pipeClosed(std::FILE *stream);

// Creates a new, empty, private file named PREFIX, something unique and ".zip" in the system's
// temporary folder (mkstemps; CreateFileA with CREATE_NEW) and returns its path; empty, with
// `error` set, when that fails.
std::string createTemporaryFile(const std::string &prefix, std::string &error);

// Takes the name away from a file this process has made, keeping it open, and returns a path by
// which this process alone can still open it (/proc/self/fd/N), so that nothing is left behind
// whenever the process ends. Returns `path` itself, named as before, where the system cannot do
// that (on Windows, or without /proc).
std::string unnameFile(const std::string &path);

// Where a package written to `path` goes: the path itself, or on posix the file that a link there
// leads to, so that the link keeps pointing at the package; empty when that link leads nowhere.
std::string packageDestination(const std::string &path);

// What loading a DLL in this process gave.
struct DllLoad {
    bool tried = false;               // false where this system cannot load Windows DLLs
    unsigned long error = 0;          // the system's error when it did not load; 0 when it did
    std::vector<std::string> missing; // the names of `exports` it lacks
};
DllLoad loadDll(const std::string &path, const std::vector<std::string> &exports);

// What loading a Linux shared library in this process (dlopen) gave. `tried` is false on Windows
// and for a file that is no ELF image; `error` is dlerror's text when it did not load.
struct SharedObjectLoad {
    bool tried = false;
    std::string error;
    std::vector<std::string> missing; // the names of `exports` it lacks
};
SharedObjectLoad loadSharedObject(const std::string &path, const std::vector<std::string> &exports);

// Points the library at a device tree other than the system's: devices from <root>/sys, ports
// in <root>/dev (what `tarn-devsim --sysfs-tree DIR` writes). Empty when it did; else why not
// (Linux only; a root too long for the device paths built on it).
std::string useDeviceTree(const std::string &root);

// Reads the tree TARN_DEVICE_ROOT names, as the library does, where tarn looks itself (how a
// device is attached). Returns why it is of no use (too long for the device paths built on it, so
// the library lists nothing); empty when it is unset or usable, and on Windows.
std::string useEnvironmentTree();

enum class PortState { Free, Missing, Busy, Denied, Failed };

struct PortProbe {
    PortState state;
    std::vector<std::string> details; // what was found and what to do, one line each
};

// Opens the port exclusively the way the library does, closes it again, and explains a failure:
// missing, held by another process (naming it where the system can), or not permitted.
PortProbe probePort(const std::string &path);

// Whether the port is gone from the system, asked without opening it: an open could wait in the
// driver behind a close that the kernel holds up (a USB/IP device whose network is cut).
bool portMissing(const std::string &path);

// How a listed device is attached (ListedDevice::transport and ::remote), found from the system's
// device tree for the device at `position` in the listing's enumeration (DeviceId byte 15).
// Linux: "usb", or "usbip" for a device under a vhci_hcd controller, with the remote that
// usbip's record of the attach names, or the vhci port when that record cannot be read (it is
// root's). Windows cannot tell: both are empty.
struct Transport {
    std::string kind;
    std::string remote;
};
Transport deviceTransport(std::uint8_t position);

// How many attached devices have a description the listing accepts, counted without the
// listing's limit of NUBO_DEV_MAX_DEVICES: from sysfs on Linux (the tree --root names), from
// SetupAPI on Windows; nullopt when the system cannot be asked. `source` names where it looked.
std::optional<std::size_t> qualifyingDeviceCount(std::string &source);

// Whether `stream` is a terminal that moves its cursor on the usual escape sequences (on
// Windows, once its console has been switched to them).
bool cursorMoves(std::FILE *stream);

// The path of the running program, for starting it again; `argv0` where the system cannot say.
std::string ownProgram(const char *argv0);

// Another process of this program, for one device of a rack: its stdout and stderr each come
// through a pipe, and it runs in a process group of its own, so a Ctrl-C reaches it only through
// stop() (once), never twice. Its stdin is a pipe too, which stop() closes on Windows, where a
// console's control events do not reliably reach another process group (Wine).
class WorkerProcess {
public:
    WorkerProcess() = default;
    WorkerProcess(const WorkerProcess &) = delete;
    WorkerProcess &operator=(const WorkerProcess &) = delete;
    ~WorkerProcess();

    // Starts `program` with `arguments` (argv[1] on); empty when it started, else why not.
    std::string start(const std::string &program, const std::vector<std::string> &arguments);
    // Reads what it wrote to stdout (`errorStream` false) or stderr; 0 at the end of it.
    std::size_t read(bool errorStream, char *buffer, std::size_t size);
    // Asks it to stop as Ctrl-C does (SIGINT; on Windows Ctrl-Break), or as a termination
    // request does (SIGTERM) when `terminate`.
    void stop(bool terminate);
    // Waits for it to end: its exit status, 128 + N for an end by signal N.
    int wait();

private:
    std::intptr_t process_ = -1;
    unsigned long id_ = 0;
    std::intptr_t pipes_[2] = {-1, -1};
    std::intptr_t input_ = -1;
};

// In a worker: where stop() closes the worker's stdin, its end is a stop request (as Ctrl-C).
void stopWhenInputCloses();

// Where this system lists USB devices and what to look at when none qualifies.
std::vector<std::string> noDeviceHints();

} // namespace tarn::cli
