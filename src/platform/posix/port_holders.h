// The other processes that hold a tty open. TIOCEXCL and flock stop only the opens that come
// after ours; a terminal program, a modem prober or a `cat` that opened the port earlier would
// go on taking bytes of the link. They are found by the port's device number among the open
// descriptors under /proc/<pid>/fd. Processes whose descriptors this user may not read are not
// seen. Used by the posix serial port and by the tarn command; allocates nothing.
#pragma once

#include <sys/types.h>

namespace tarn::platform::posix {

// Calls found(pid, context) for each process other than this one that holds the character device
// `device` open, until found returns false.
void forEachPortHolder(dev_t device, bool (*found)(pid_t pid, void *context), void *context);

// Whether a process other than this one holds the tty open on `fd` open as well.
bool heldByAnotherProcess(int fd);

} // namespace tarn::platform::posix
