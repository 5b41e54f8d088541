#!/usr/bin/env python3
# on_pty.py TEXT DELAY COMMAND...: runs COMMAND on a new pty (so a Windows program under Wine has
# a console), types Ctrl-C there DELAY seconds after TEXT appeared in its output, and exits with
# the command's status (128 + N, as a shell says it, when signal N ended it); the output, with terminal escapes removed, goes to stdout. A command
# still running 30 s after Ctrl-C is killed (status 124).
import os
import pty
import re
import select
import signal
import sys
import time

text, delay, command = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
pid, fd = pty.fork()
if pid == 0:
    os.execvp(command[0], command)
raw = b""
seen = sent = None


def plain():
    # Wine's console moves the cursor right instead of writing a blank.
    text = re.sub(r"\x1b\[(\d*)C", lambda m: " " * int(m.group(1) or 1),
                  raw.decode(errors="replace"))
    return re.sub(r"\x1b\[[0-9;?]*[a-zA-Z]", "", text)


def squeezed(text):
    return "".join(text.split())


while True:
    if select.select([fd], [], [], 0.1)[0]:
        try:
            data = os.read(fd, 65536)
        except OSError:
            data = b""
        if not data:
            break
        raw += data
    now = time.time()
    if seen is None and squeezed(text) in squeezed(plain()):
        seen = now
    if seen is not None and sent is None and now - seen >= delay:
        os.write(fd, b"\x03")
        sent = now
    if sent is not None and now - sent > 30:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        print(plain())
        sys.exit(124)
_, status = os.waitpid(pid, 0)
print(plain().replace("\r", "\n"))
if os.WIFSIGNALED(status):
    sys.exit(128 + os.WTERMSIG(status))
sys.exit(os.WEXITSTATUS(status))
