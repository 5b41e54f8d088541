// The serial port of a device link: exclusive open by device path, DTR, overlapped transfers and
// the size of the input queue.
//
// The link logic (src/link) is written once against these calls. win32/ makes each call the Win32
// call itself; posix/ gives the same behaviour on Linux ttys (termios, ioctl, poll); fake/ is
// scripted by tests through fake_platform.h.
//
// Threads: the host's thread opens, writes and closes; the receiver thread asks for the input
// queue, pauses, reads and may close. One write and one read may be in flight on a port at the same
// time, each on its own Transfer (and on win32 the pause's read, on the port's own record). No
// call here locks anything the other thread needs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/port_handle.h"

namespace tarn::platform {

inline constexpr std::size_t DEVICE_PATH_SIZE = 256;

// The code lastError() gives when a transfer has started and completes later (ERROR_IO_PENDING).
inline constexpr std::uint32_t IO_PENDING = 997;
// The code a transfer reports when its record or buffer could not be allocated
// (ERROR_NOT_ENOUGH_MEMORY, on every platform).
inline constexpr std::uint32_t NOT_ENOUGH_MEMORY = 8;

// The device path of a port name. win32: "\\.\" + name by sprintf_s with 256 (COM1 to COM9
// included). posix: the device root in use (platform/posix/roots.h) + "/tty" + name, since the
// Linux listing stores "ACM0" for ttyACM0; an empty name, one holding '/' or a path that would not
// fit gives an empty path, which no open accepts (so an unset port name never reaches /dev/tty,
// the caller's own terminal). fake: the name itself.
void formatDevicePath(char (&path)[DEVICE_PATH_SIZE], const char *portName);

// Opens an existing port for reading and writing by this process alone, ready for overlapped
// transfers, and puts its line in the mode the link depends on whatever mode it was left in:
// every byte passes unchanged (no echo or translation, no XON/XOFF either way, no handshake that
// can stop the output, no replacement or stripping of bytes, 8N1), the speed as read.
// win32: CreateFileA(GENERIC_READ | GENERIC_WRITE, share mode 0, OPEN_EXISTING,
// FILE_FLAG_OVERLAPPED), then those DCB fields through GetCommState/SetCommState and COMMTIMEOUTS
// all zero (a read waits until its bytes arrive), after a claim of the port in the session's
// namespace that a second open of this library finds (win32/port_claim.h; Wine does not enforce
// share mode 0), held until closePort. posix: open(O_RDWR | O_NOCTTY | O_NONBLOCK), raw mode at
// once (cfmakeraw and the flow-control flags it leaves), TIOCEXCL (later opens fail, but not for
// root) and flock(LOCK_EX | LOCK_NB) (refuses other flock callers), and a tty that another process
// already has open (posix/port_holders.h) is refused too. Then both queues are emptied
// (PurgeComm PURGE_RXCLEAR | PURGE_TXCLEAR; tcflush TCIOFLUSH): what the port kept from an
// earlier link is no answer to this one, nor what it left unsent the start of a request.
// Failures to set the mode are ignored (a pty has no modem lines). Returns INVALID_PORT when the
// port is missing, held elsewhere or refused. Host's thread.
PortHandle openPort(const char *path);

// Raises DTR: win32 reads the DCB with GetCommState, sets fDtrControl to DTR_CONTROL_ENABLE and
// writes it back with SetCommState. posix: TIOCMBIS. Failures are ignored. Host's thread.
void raiseDtr(PortHandle port);

// One operation's record: on win32 its own manual-reset event and an OVERLAPPED with every other
// field zero; on posix and in the fake, the progress of the operation. It must stay alive until
// the operation has completed (waitTransfer returned, or the start completed or failed at once),
// and may then serve the next operation of the same thread. createTransfer returns nullptr when
// memory runs out.
struct Transfer;
Transfer *createTransfer();
void destroyTransfer(Transfer *transfer);

// Start a write or read of `length` bytes (WriteFile/ReadFile). true: completed at once. false:
// lastError() tells IO_PENDING (started, completes later; wait for it) or the failure's code.
// INVALID_PORT, or a port whose transfers were cancelled, fails at once. Any thread.
bool startWrite(PortHandle port, const void *buffer, std::uint32_t length, Transfer *transfer);
bool startRead(PortHandle port, void *buffer, std::uint32_t length, Transfer *transfer);

// The code of the call that has just failed on this thread (GetLastError; posix: errno values,
// which never reach 997).
std::uint32_t lastError();

// Returns once this very operation has completed: succeeded, failed or cancelled
// (WaitForSingleObject on its event, INFINITE). Only for a start that reported IO_PENDING.
void waitTransfer(Transfer *transfer);

// Whether the completed operation succeeded (GetOverlappedResult without waiting).
bool transferResult(PortHandle port, Transfer *transfer);

// What ends the receiver's pause early from another thread: a request that needs the receiver to
// mark where its answers start, an answer taken, a link opened or closed. Raised stays raised
// until a pause takes it, so a raise just before the pause begins is not lost. posix: an eventfd;
// win32: an auto-reset event; fake: a flag, and a test hook that runs on every raise.
// createWakeup returns nullptr when none can be made: raising it then does nothing, and a pause
// lasts its full time. Raised from any thread; waited for on the receiver thread alone.
struct Wakeup;
Wakeup *createWakeup();
void destroyWakeup(Wakeup *wakeup);
void raiseWakeup(Wakeup *wakeup);

// A pause with no time limit, for awaitWakeup.
inline constexpr std::uint32_t WAIT_FOREVER = 0xFFFFFFFF;
// Pauses until the wakeup is raised (and takes the raise) or `milliseconds` have passed. Receiver
// thread, with no link to watch.
void awaitWakeup(Wakeup *wakeup, std::uint32_t milliseconds);

// Pauses the receiver for up to `milliseconds` until input is waiting on the port (bytes arrived,
// or a byte the pause took), it hangs up, its transfers are cancelled or the wakeup is raised. A
// pause may take the stream's next byte from the port; inputWaiting hands it over, ahead of the
// queue. posix: poll on the descriptor, the port's cancel and the wakeup; takes no byte. fake: the
// wakeup's pause. win32: an overlapped ReadFile of one byte on a record of the port's own, waited
// on beside the wakeup's event (Wine serves such a read from its server as soon as a byte arrives;
// its WaitCommEvent polls the port from a thread of its own every millisecond). A pause that
// times out leaves the read in flight and the next pause waits on the same read, instead of
// cancelling and starting one each time: a quiet link then costs one wait per pause. A pause the
// wakeup ends ends the read too, as the host's thread raises it mostly for a request's mark, which
// would otherwise pay for that end on the way to the answer. A read the port's time-outs end at
// once with no byte gives way to a plain pause. Receiver thread, with the port published; the
// caller has room for one more byte.
void awaitInput(PortHandle port, Wakeup *wakeup, std::uint32_t milliseconds);

// What waits for the receiver on a port: any byte a pause took, which is the stream's next, and
// the number of bytes in the input queue behind it.
struct WaitingInput {
    bool tookByte = false;
    std::uint8_t byte = 0;
    std::uint32_t queued = 0;
};

// Tells what waits (tookByte and byte always; queued on success) and hands the pause's byte over:
// a later call does not give it again. false when the queue query failed, and then lastError()
// tells why. `exact`: every byte that reached the port before the call is counted, as the byte or
// in `queued` (what a request's mark needs); otherwise a byte that has only just arrived may be
// left for a later call, ahead of everything queued after it. Also clears the port's error state
// (win32). posix: FIONREAD, always exact; a tty the kernel hung up fails with EIO, as its reads do.
// win32: ClearCommError's cbInQue. The pause's read is ended first when `exact` (cancelled if it
// has not completed); otherwise when it has completed, or bytes are queued behind it (it is then
// about to complete with the first of them: Windows hands a byte to a pending read before it
// queues any, and Wine completes the read when the thread next waits; waiting up to 10 ms for
// that costs Wine less than a cancel), and the queue is then asked again. A read that has not
// completed while nothing is queued stays (the idle poll of a quiet link). Receiver thread, with
// the port published.
bool inputWaiting(PortHandle port, bool exact, WaitingInput &input);

// Whether the code of a failed queue query or transfer says that the port itself is gone (the
// device was unplugged), so that waiting for more bytes is pointless. posix: EIO, ENXIO or
// ENODEV. win32: ERROR_ACCESS_DENIED (5), ERROR_NOT_READY (21), ERROR_BAD_COMMAND (22),
// ERROR_GEN_FAILURE (31), ERROR_BROKEN_PIPE (109), ERROR_DEVICE_NOT_CONNECTED (1167) and
// ERROR_DEVICE_REMOVED (1617), none of which a healthy open port gives. fake:
// fake::PORT_GONE_CODE.
bool portGone(std::uint32_t code);

// Ends every transfer in flight on the port with a failure, from any thread (CancelIoEx; posix:
// a sticky cancelled state that wakes waiting transfers and fails every later one). Used only
// between taking a handle out of the link and closing it, at least once for each close.
void cancelTransfers(PortHandle port);

// Closes the port (CloseHandle); the result is ignored. No transfer may be in flight on it, and
// no thread may use it. What a pause left on it goes with it: win32 ends the pause's read
// (CancelIoEx of its record) and waits for it before the close, and drops its byte.
void closePort(PortHandle port);

} // namespace tarn::platform
