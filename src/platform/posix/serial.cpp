// Linux ttys with the behaviour of an overlapped Windows port: non-blocking descriptors, and
// transfers that poll() until done. A handle is the address of the port's state, which carries the
// descriptor and the wake-up used to cancel a waiting transfer from the other thread.
#include "platform/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/posix/port_holders.h"
#include "platform/posix/roots.h"

namespace tarn::platform {

namespace {

struct Port {
    int fd;
    int wake; // eventfd, readable once the port's transfers are cancelled
    std::atomic<bool> cancelled{false};
};

// Static TLS: no allocation on a thread's first use. Hosts often load the library with dlopen,
// where dynamic TLS is allocated on each thread's first access, and the loader aborts the
// process when that allocation fails.
[[gnu::tls_model("initial-exec")]] thread_local std::uint32_t errorCode = 0;

// A handle is the address of its Port, so it fits the pointer-sized handle type of the seam.
Port *asPort(PortHandle handle) {
    return reinterpret_cast<Port *>(handle); // NOLINT(performance-no-int-to-ptr)
}

bool fail(int code) {
    errorCode = static_cast<std::uint32_t>(code);
    return false;
}

} // namespace

struct Transfer {
    Port *port = nullptr;
    const unsigned char *source = nullptr; // a write's bytes
    unsigned char *target = nullptr;       // a read's buffer
    std::size_t length = 0;
    std::size_t moved = 0;
    bool writing = false;
    bool succeeded = false;
};

namespace {

// Moves what the descriptor takes now. true while the transfer can go on; false on a failure.
bool step(Transfer &transfer) {
    const int fd = transfer.port->fd;
    const std::size_t left = transfer.length - transfer.moved;
    const ssize_t moved = transfer.writing ? ::write(fd, transfer.source + transfer.moved, left)
                                           : ::read(fd, transfer.target + transfer.moved, left);
    if (moved < 0) {
        return errno == EAGAIN || errno == EINTR || fail(errno);
    }
    if (moved == 0 && !transfer.writing) {
        return fail(EIO); // end of file: the other side is gone
    }
    transfer.moved += static_cast<std::size_t>(moved);
    return true;
}

// Bytes pass unchanged, as on the Windows port, whatever mode the last program left: no echo, no
// translation, no XON/XOFF in either direction (the tty would take the device's 0x11 and 0x13 out
// of the stream), no hardware handshake that can stop the output, 8N1; the speed stays as read.
// Done the moment the port opens: a tty still in its default mode echoes what the device sends
// back to the device.
void makeRaw(int fd) {
    termios settings{};
    if (::tcgetattr(fd, &settings) == 0) {
        ::cfmakeraw(&settings); // leaves IXOFF, IXANY, CRTSCTS and CSTOPB as they were
        settings.c_iflag &= ~static_cast<tcflag_t>(IXOFF | IXANY | INPCK);
        settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSTOPB);
        settings.c_cflag |= CREAD;
        (void)::tcsetattr(fd, TCSANOW, &settings);
    }
}

// Starts, as `transfer`, the write or read that `plan` describes, on the port of `handle`.
bool start(PortHandle handle, Transfer plan, Transfer *transfer) {
    plan.port = asPort(handle);
    if (handle == INVALID_PORT || plan.port == nullptr) {
        return fail(EBADF);
    }
    if (plan.port->cancelled) {
        return fail(ECANCELED);
    }
    *transfer = plan;
    if (transfer->length != 0 && !step(*transfer)) {
        return false;
    }
    if (transfer->moved == transfer->length) {
        transfer->succeeded = true;
        return true;
    }
    return fail(static_cast<int>(IO_PENDING));
}

} // namespace

void formatDevicePath(char (&path)[DEVICE_PATH_SIZE], const char *portName) {
    path[0] = '\0';
    if (portName[0] == '\0' || std::strchr(portName, '/') != nullptr) {
        return;
    }
    posix::Roots roots{};
    if (!posix::currentRoots(roots)) {
        return;
    }
    const int written = std::snprintf(path, DEVICE_PATH_SIZE, "%s/tty%s", roots.dev, portName);
    if (written < 0 || static_cast<std::size_t>(written) >= DEVICE_PATH_SIZE) {
        path[0] = '\0';
    }
}

PortHandle openPort(const char *path) {
    if (path[0] == '\0') {
        return INVALID_PORT;
    }
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return INVALID_PORT;
    }
    makeRaw(fd);
    // A port that another open file holds is refused, as share mode 0 refuses it on Windows:
    // later opens by TIOCEXCL (root excepted) and other flock callers by flock, earlier opens by
    // looking for them.
    if (::ioctl(fd, TIOCEXCL) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        posix::heldByAnotherProcess(fd)) {
        ::close(fd);
        return INVALID_PORT;
    }
    // What an earlier link left unread (a late answer, console output), or unsent toward the
    // device, is no part of this one.
    (void)::tcflush(fd, TCIOFLUSH);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Port *port = wake < 0 ? nullptr : new (std::nothrow) Port{fd, wake};
    if (port == nullptr) {
        if (wake >= 0) {
            ::close(wake);
        }
        ::close(fd);
        return INVALID_PORT;
    }
    return reinterpret_cast<PortHandle>(port);
}

void raiseDtr(PortHandle handle) {
    const int fd = asPort(handle)->fd;
    const int dtr = TIOCM_DTR;
    (void)::ioctl(fd, TIOCMBIS, &dtr);
}

Transfer *createTransfer() {
    return new (std::nothrow) Transfer{};
}

void destroyTransfer(Transfer *transfer) {
    delete transfer;
}

bool startWrite(PortHandle port, const void *buffer, std::uint32_t length, Transfer *transfer) {
    return start(
        port,
        {.source = static_cast<const unsigned char *>(buffer), .length = length, .writing = true},
        transfer);
}

bool startRead(PortHandle port, void *buffer, std::uint32_t length, Transfer *transfer) {
    return start(port, {.target = static_cast<unsigned char *>(buffer), .length = length},
                 transfer);
}

std::uint32_t lastError() {
    return errorCode;
}

void waitTransfer(Transfer *transfer) {
    Port &port = *transfer->port;
    const short ready = transfer->writing ? POLLOUT : POLLIN;
    while (transfer->moved < transfer->length) {
        pollfd watched[2] = {{port.fd, ready, 0}, {port.wake, POLLIN, 0}};
        if (port.cancelled) {
            transfer->succeeded = fail(ECANCELED);
            return;
        }
        if (::poll(watched, 2, -1) < 0 && errno != EINTR) {
            transfer->succeeded = fail(errno);
            return;
        }
        if (watched[0].revents != 0 && !step(*transfer)) {
            transfer->succeeded = false;
            return;
        }
    }
    transfer->succeeded = true;
}

bool transferResult(PortHandle /*port*/, Transfer *transfer) {
    return transfer->succeeded;
}

struct Wakeup {
    int fd; // eventfd
};

Wakeup *createWakeup() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Wakeup *wakeup = fd < 0 ? nullptr : new (std::nothrow) Wakeup{fd};
    if (wakeup == nullptr && fd >= 0) {
        ::close(fd);
    }
    return wakeup;
}

void destroyWakeup(Wakeup *wakeup) {
    if (wakeup != nullptr) {
        ::close(wakeup->fd);
        delete wakeup;
    }
}

void raiseWakeup(Wakeup *wakeup) {
    if (wakeup != nullptr) {
        const std::uint64_t one = 1;
        (void)!::write(wakeup->fd, &one, sizeof one);
    }
}

namespace {
// Waits on `watched` (the wakeup last) and takes a raise of the wakeup.
void pollWithWakeup(pollfd *watched, nfds_t count, Wakeup *wakeup, std::uint32_t milliseconds) {
    const int timeout = milliseconds == WAIT_FOREVER ? -1 : static_cast<int>(milliseconds);
    if (wakeup == nullptr) {
        (void)::poll(watched, count - 1, timeout);
        return;
    }
    watched[count - 1] = {wakeup->fd, POLLIN, 0};
    if (::poll(watched, count, timeout) > 0 && watched[count - 1].revents != 0) {
        std::uint64_t raised = 0;
        (void)!::read(wakeup->fd, &raised, sizeof raised);
    }
}
} // namespace

void awaitWakeup(Wakeup *wakeup, std::uint32_t milliseconds) {
    pollfd watched[1] = {};
    pollWithWakeup(watched, 1, wakeup, milliseconds);
}

void awaitInput(PortHandle handle, Wakeup *wakeup, std::uint32_t milliseconds) {
    Port *port = asPort(handle);
    pollfd watched[3] = {{port->fd, POLLIN, 0}, {port->wake, POLLIN, 0}, {}};
    pollWithWakeup(watched, 3, wakeup, milliseconds);
}

// The pause takes no byte, and the kernel counts every byte that reached the tty: the queue is
// all that waits, exactly.
bool inputWaiting(PortHandle handle, bool /*exact*/, WaitingInput &input) {
    input.tookByte = false;
    Port *port = asPort(handle);
    if (handle == INVALID_PORT) {
        return fail(EBADF);
    }
    if (port->cancelled) {
        return fail(ECANCELED);
    }
    int queued = 0;
    // A tty the kernel hung up (an unplugged USB port, a pty whose other end closed) fails it
    // with EIO.
    if (::ioctl(port->fd, FIONREAD, &queued) != 0) {
        return fail(errno);
    }
    input.queued = static_cast<std::uint32_t>(queued);
    return true;
}

bool portGone(std::uint32_t code) {
    return code == EIO || code == ENXIO || code == ENODEV;
}

void cancelTransfers(PortHandle handle) {
    Port *port = asPort(handle);
    port->cancelled = true;
    const std::uint64_t one = 1;
    (void)!::write(port->wake, &one, sizeof one);
}

void closePort(PortHandle handle) {
    Port *port = asPort(handle);
    // A pty keeps its exclusive mode while its master is open: without this, the next open by
    // a user without CAP_SYS_ADMIN would be refused.
    (void)::ioctl(port->fd, TIOCNXCL);
    ::close(port->wake);
    ::close(port->fd);
    delete port;
}

} // namespace tarn::platform
