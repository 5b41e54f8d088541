#!/usr/bin/env python3
"""kill_bench.py BIN SERIAL COUNT: the request round trip through BIN/libtarn_device.so: connects
to the listed device with that serial, sends COUNT kill requests one after the other and prints
the median and the slowest time from request to answer in milliseconds."""
import ctypes
import os
import statistics
import sys
import time

from sysfs_check import DeviceInfo


def main():
    bindir, serial, count = sys.argv[1], sys.argv[2].encode(), int(sys.argv[3])
    library = ctypes.CDLL(os.path.join(bindir, "libtarn_device.so"))
    for name in ("nuboDevListDevices", "nuboDevConnect", "nuboDevKill", "nuboDevDisconnect"):
        getattr(library, name).restype = ctypes.c_uint32
    infos = (DeviceInfo * 8)()
    listed = infos[:library.nuboDevListDevices(infos)]
    chosen = [i for i in listed if i.name == serial]
    if not chosen:
        print("kill_bench: %s is not listed" % serial.decode())
        return 1
    slot = library.nuboDevConnect(ctypes.byref(chosen[0], 0))
    if not 1 <= slot <= 8:
        print("kill_bench: connect: 0x%08X" % slot)
        return 1
    times = []
    for _ in range(count):
        started = time.perf_counter()
        result = library.nuboDevKill(0)
        times.append((time.perf_counter() - started) * 1000)
        # With no application running the device refuses with a code of its own: still a round
        # trip. The library's own codes are not.
        if result >= 0x80010000:
            print("kill_bench: kill: 0x%08X" % result)
            return 1
    library.nuboDevDisconnect()
    print("%.2f %.2f" % (statistics.median(times), max(times)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
