#!/usr/bin/env python3
"""Runs `wineserver -f -p` as the leader of a new session whose controlling terminal is a pty of
its own. A session leader without one takes the first tty it opens without O_NOCTTY as its
controlling terminal: the COM port, whose hangup at every unplug would then send the server
SIGHUP (it dumps all its objects and serves nothing meanwhile)."""
import os
import pty

master, slave = pty.openpty()
os.setsid()
terminal = os.open(os.ttyname(slave), os.O_RDWR)  # the session's controlling terminal from now on
for fd in (master, slave, terminal):
    os.set_inheritable(fd, True)  # the master stays open as long as the server runs
os.execvp("wineserver", ["wineserver", "-f", "-p"])
