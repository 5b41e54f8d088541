// The device's end of the link: a new pseudo-terminal, or an existing serial port.
#pragma once

#include <string>

namespace tarn::devsim {

struct DeviceEnd {
    int fd = -1;      // non-blocking, read and write; the caller closes it
    std::string path; // what the host opens (the pty's slave, or the given port)
    bool pty = false; // a pty master in packet mode, which tells when the host has its end open
};

// The mode the host finds its end of a new pty in: raw, or cooked as a freshly plugged USB tty
// is (echo, line editing, CR to NL, XON/XOFF), so a test shows that the host sets its own mode.
enum class PtyMode { Raw, Cooked };

// A new pty pair: the master kept, in packet mode (each read opens with a TIOCPKT byte), the slave
// in `mode` and not held open, so that the master reports a hang-up until a host opens the
// slave. Throws std::system_error.
DeviceEnd makePty(PtyMode mode = PtyMode::Raw);

// An existing serial port (or the slave of someone else's pty), set to raw mode. Throws
// std::system_error.
DeviceEnd openPort(const std::string &path);

} // namespace tarn::devsim
