// The other processes that hold a tty open. TIOCEXCL refuses later opens only to users without
// CAP_SYS_ADMIN, and flock only other flock callers; a terminal program, a modem prober or a `cat`
// that opened the port earlier would go on taking bytes of the link. They are found among the open
// descriptors under /proc/<pid>/fd by their link text, which names the tty as the kernel knows it
// (/dev/pts/5, /dev/ttyACM0) whatever path or symbolic link it was opened by. Processes whose
// descriptors this user may not read are not seen. Used by the posix serial port and by the tarn
// command; allocates nothing. Each Unix system defines it (Linux: platform/linux/port_holders.cpp).
//
// The scan asks no file system but /proc and stats nothing: only the link text of each descriptor
// is read and compared with the port's. A stat would ask each descriptor's own file system, and one
// that is stalled (a FUSE daemon that stopped answering, an NFS server that went away) would hang
// the connect for as long; and it would cost a call for every descriptor of a device node, of
// which a busy machine may have a hundred thousand. A tty outside /dev is not looked for, and a
// holder that reached the tty through another device node than /dev's is not seen.
#pragma once

#include <sys/types.h>

namespace tarn::platform::posix {

// Calls found(pid, context) for each process other than this one that holds the tty `port` (its
// path under /dev as the kernel gives it: the link text of a descriptor of it) open, until found
// returns false. `procRoot` is "/proc" but for tests.
void forEachPortHolder(const char *port, bool (*found)(pid_t pid, void *context), void *context,
                       const char *procRoot = "/proc");

// Whether a process other than this one holds the tty open on `fd` open as well.
bool heldByAnotherProcess(int fd);

} // namespace tarn::platform::posix
