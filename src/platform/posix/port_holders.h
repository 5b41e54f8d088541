// The other processes that hold a tty open. TIOCEXCL refuses later opens only to users without
// CAP_SYS_ADMIN, and flock only other flock callers; a terminal program, a modem prober or a `cat`
// that opened the port earlier would go on taking bytes of the link. They are found by the port's
// device number among the open descriptors under /proc/<pid>/fd. Processes whose descriptors this
// user may not read are not seen. Used by the posix serial port and by the tarn command; allocates
// nothing.
//
// The scan asks no file system but /proc: a descriptor's link text is read first, and only one
// whose text names a node under /dev is stat'ed. Stat'ing every descriptor would ask each one's
// own file system, and one that is stalled (a FUSE daemon that stopped answering, an NFS server
// that went away) would hang the connect for as long. A holder that reaches the tty through a node
// outside /dev is not seen.
#pragma once

#include <sys/types.h>

namespace tarn::platform::posix {

// Calls found(pid, context) for each process other than this one that holds the character device
// `device` open, until found returns false. `procRoot` is "/proc" but for tests.
void forEachPortHolder(dev_t device, bool (*found)(pid_t pid, void *context), void *context,
                       const char *procRoot = "/proc");

// Whether a process other than this one holds the tty open on `fd` open as well.
bool heldByAnotherProcess(int fd);

} // namespace tarn::platform::posix
