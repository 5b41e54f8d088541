#include "pty.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace tarn::devsim {

namespace {

[[noreturn]] void fail(const char *what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The termios of a tty the kernel has just made (a USB serial device plugged in).
void makeCooked(termios &settings) {
    settings.c_iflag = ICRNL | IXON;
    settings.c_oflag = OPOST | ONLCR;
    settings.c_cflag = (settings.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS8 | CREAD | HUPCL;
    settings.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
}

void setMode(int fd, PtyMode mode) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        fail("tcgetattr");
    }
    if (mode == PtyMode::Raw) {
        cfmakeraw(&settings);
    } else {
        makeCooked(settings);
    }
    if (tcsetattr(fd, TCSANOW, &settings) != 0) {
        fail("tcsetattr");
    }
}

} // namespace

DeviceEnd makePty(PtyMode mode) {
    DeviceEnd end;
    end.fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (end.fd < 0) {
        fail("posix_openpt");
    }
    char name[128];
    if (grantpt(end.fd) != 0 || unlockpt(end.fd) != 0 ||
        ptsname_r(end.fd, name, sizeof name) != 0) {
        close(end.fd);
        fail("ptsname");
    }
    end.path = name;
    end.pty = true;
    // Settings made through the master apply to the slave and outlive its opens.
    try {
        setMode(end.fd, mode);
    } catch (...) {
        close(end.fd);
        throw;
    }
    // Packet mode: a flush from the host's end reaches the device as news before any data, so a
    // host that closed and opened again unseen (the device frozen meanwhile) is still noticed.
    const int packet = 1;
    if (ioctl(end.fd, TIOCPKT, &packet) != 0) {
        close(end.fd);
        fail("TIOCPKT");
    }
    // One open and close of the slave, so the master reports a hang-up until a host opens it.
    const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        close(end.fd);
        fail("open pty slave");
    }
    close(slave);
    return end;
}

DeviceEnd openPort(const std::string &path) {
    DeviceEnd end;
    end.fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (end.fd < 0) {
        fail(path.c_str());
    }
    end.path = path;
    try {
        setMode(end.fd, PtyMode::Raw);
    } catch (...) {
        close(end.fd);
        throw;
    }
    return end;
}

} // namespace tarn::devsim
