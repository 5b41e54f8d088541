#!/usr/bin/env python3
"""frozen_host_test.py TARN_DEVSIM

A device that was frozen (SIGSTOP) while its host gave up, closed the port and opened it again:
the pty still holds what the old host wrote last, and the device reads it only after the new
host's flush. Each case plays both hosts on the real program's pty and checks that the device
answers the new link's request, and only it."""
import io
import os
import random
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import zipfile

INSTALL, LAUNCH, KILL = 5, 7, 8
KEEPALIVE, CONSOLE = 0, 9
OK, BAD_PACKAGE, NO_SUCH_APP, NOT_RUNNING = 0x00, 0x10, 0x12, 0x13


def u32(*values):
    return struct.pack("<%dI" % len(values), *values)


def text(value):
    data = value.encode() + b"\0"
    return u32(len(data)) + data


def request(sequence, kind, body=b""):
    return u32(sequence, kind, len(body)) + body


def install(sequence, name, package):
    return request(sequence, INSTALL, text(name) + u32(len(package))) + package


def launch(sequence, name):
    option = u32(1) + b"\0"
    return request(sequence, LAUNCH, text(name) + option * 3 + text(""))


def package(size):
    """A ZIP the device accepts: one entry of random (incompressible) bytes."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("Application/blob.bin", random.Random(size).randbytes(size))
    return out.getvalue()


class Host:
    """One host's end of the link, opened as a host opens the port."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.pending = b""

    def connect(self):
        termios.tcflush(self.fd, termios.TCIOFLUSH)

    def send(self, data):
        """Writes what the line takes now; the rest waits for finish()."""
        self.pending += data
        while self.pending:
            try:
                written = os.write(self.fd, self.pending)
            except BlockingIOError:
                return
            self.pending = self.pending[written:]

    def finish(self):
        while self.pending:
            select.select([], [self.fd], [], 5)
            self.send(b"")

    def answers(self, seconds):
        """The responses that arrive within `seconds`: (result, type) pairs."""
        stream, found = b"", []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if select.select([self.fd], [], [], deadline - time.monotonic())[0]:
                try:
                    stream += os.read(self.fd, 65536)
                except BlockingIOError:
                    pass
            while len(stream) >= 8:
                value, kind = struct.unpack_from("<2I", stream)
                size = 8 + (value if kind == CONSOLE else 0)
                if len(stream) < size:
                    break
                if kind not in (KEEPALIVE, CONSOLE):
                    found.append((value, kind))
                stream = stream[size:]
        return found

    def close(self):
        os.close(self.fd)


class Device:
    def __init__(self, devsim, log_path):
        self.log = open(log_path, "w+")
        self.process = subprocess.Popen([devsim, "--verbose", "--keepalive", "200"], stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(200):
            self.log.seek(0)
            said = self.log.read()
            if "tarn-devsim: ready" in said:
                self.path = said.split("tarn-devsim: device on ")[1].split("\n")[0]
                return
            time.sleep(0.05)
        raise RuntimeError("tarn-devsim did not start: " + said)

    def freeze(self):
        self.process.send_signal(signal.SIGSTOP)

    def thaw(self):
        self.process.send_signal(signal.SIGCONT)

    def said(self):
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        self.thaw()
        self.process.terminate()
        self.process.wait()
        self.log.close()


GOOD = package(200000)
BIG = package(1 << 20)

# Each case: what the old host sends before the device freezes (and the device reads), what it
# sends while the device is frozen, what the new host sends after its connect, and the answers
# the new host must get, in order.
CASES = [
    ("an install cut at its header", b"", install(2, "cut", BIG),
     install(3, "app", GOOD), [(OK, INSTALL)]),
    ("an install cut in its upload", install(2, "cut", BIG)[:30000], install(2, "cut", BIG)[30000:],
     install(3, "app", GOOD), [(OK, INSTALL)]),
    ("a launch the device never read", b"", launch(2, "none"),
     request(3, KILL), [(NOT_RUNNING, KILL)]),
    ("nothing left over", b"", b"", request(2, KILL), [(NOT_RUNNING, KILL)]),
    ("a new host numbering from 1", b"", install(2, "cut", BIG),
     install(1, "app", GOOD), [(OK, INSTALL)]),
]


def run(devsim, work, what, before, frozen, after, want):
    device = Device(devsim, os.path.join(work, "devsim.log"))
    try:
        old = Host(device.path)
        old.connect()
        old.send(request(1, KILL))
        old.finish()
        if old.answers(1.0) != [(NOT_RUNNING, KILL)]:
            return "the first link was not answered"
        old.send(before)
        old.finish()
        time.sleep(0.3)  # the device reads it
        device.freeze()
        old.send(frozen)  # as much as the line takes
        time.sleep(0.3)  # until the host gives up; the bytes settle in the device's line
        new = Host(device.path)  # opened before the old one closes: the device sees no hang-up
        old.close()
        new.connect()
        new.send(after)
        device.thaw()
        new.finish()
        got = new.answers(2.0)
        new.close()
        if got != want:
            return "answers %s, want %s; the device said:\n%s" % (
                [(hex(v), k) for v, k in got], [(hex(v), k) for v, k in want], device.said())
        return None
    finally:
        device.stop()


def main():
    devsim, work = sys.argv[1], tempfile.mkdtemp()
    failures = 0
    try:
        for case in CASES:
            problem = run(devsim, work, *case)
            print(("FAIL: %s: %s" % (case[0], problem)) if problem else "ok: " + case[0])
            failures += problem is not None
    finally:
        shutil.rmtree(work)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
