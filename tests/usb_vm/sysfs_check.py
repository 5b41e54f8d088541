#!/usr/bin/env python3
"""Checks what the Linux port makes of the kernel's sysfs, inside the virtual machine.

  sysfs_check.py listing BIN PRESENT_SERIALS ABSENT_SERIALS
      `tarn list --json` and nuboDevListDevices of BIN/libtarn_device.so, each against the
      listing that follows from /sys/bus/usb/devices; the comma-separated serials must be listed
      or must not be.
  sysfs_check.py tree FAKE_ROOT BUS
      the tree that `tarn-devsim --sysfs-tree FAKE_ROOT` wrote against the kernel's own for the
      CDC-ACM gadget on bus BUS: every entry of the fake tree exists in the real one, of the same
      kind (folder, link, file) and, for the attributes the library reads, in the same format.
"""
import ctypes
import json
import os
import re
import subprocess
import sys

DEVICES = "/sys/bus/usb/devices"
KINDS = {"Dorvik(R)Velto": 0, "Qivra USB Debug": 1}


def attribute(path):
    try:
        with open(path, "rb") as f:
            return f.read().rstrip(b"\n").decode("latin-1")
    except OSError:
        return None


def port_of(device):
    """The tty of the device's first interface (in name order) that has one."""
    for entry in sorted(os.listdir(device)):
        interface = os.path.join(device, entry)
        if not os.path.exists(os.path.join(interface, "bInterfaceNumber")):
            continue
        for base in (os.path.join(interface, "tty"), interface):
            ttys = sorted(n for n in os.listdir(base) if n.startswith("tty") and len(n) > 3) \
                if os.path.isdir(base) else []
            if ttys:
                return "/dev/" + ttys[0]
    return ""


def transport_of(device):
    """How the device is attached: ("usb", "") or, under a vhci_hcd controller, ("usbip", the
    remote that usbip recorded for its vhci port)."""
    real = os.path.realpath(device)
    match = re.search(r"^(.*/vhci_hcd\.[0-9]+)/usb[0-9]+/([^/]+)", real)
    if not match:
        return "usb", ""
    controller, bus_id = match.groups()
    for name in sorted(os.listdir(controller)):
        if not name.startswith("status"):
            continue
        for line in open(os.path.join(controller, name)):
            columns = line.split()
            if len(columns) == 7 and columns[6] == bus_id:
                port = int(columns[1])
                try:
                    host, tcp_port, remote_bus_id = open(
                        "/var/run/vhci_hcd/port%d" % port).read().split()
                except OSError:
                    return "usbip", "vhci port %d" % port
                return "usbip", "usbip://%s:%s/%s" % (host, tcp_port, remote_bus_id)
    return "usbip", ""


def expected_listing():
    """What the listing must hold: every device entry (one with idVendor) counts for the
    positions; those whose product is one of the two texts are listed."""
    listed = []
    devices = [n for n in sorted(os.listdir(DEVICES))
               if os.path.exists(os.path.join(DEVICES, n, "idVendor"))]
    for position, name in enumerate(devices):
        device = os.path.join(DEVICES, name)
        product = attribute(os.path.join(device, "product"))
        if product not in KINDS:
            continue
        transport, remote = transport_of(device)
        listed.append({"index": len(listed) + 1,
                       "serial": attribute(os.path.join(device, "serial")) or "",
                       "kind": KINDS[product], "description": product, "port": port_of(device),
                       "id": "00" * 15 + "%02x" % (position & 0xFF),
                       "transport": transport, "remote": remote})
    return listed[:8]


class DeviceInfo(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("deviceId", ctypes.c_uint8 * 16), ("status", ctypes.c_int32),
                ("kind", ctypes.c_int32), ("name", ctypes.c_char * 128)]


def library_listing(bindir):
    library = ctypes.CDLL(os.path.join(bindir, "libtarn_device.so"))
    library.nuboDevListDevices.restype = ctypes.c_int32
    infos = (DeviceInfo * 8)()
    count = library.nuboDevListDevices(infos)
    return [{"status": i.status, "kind": i.kind, "serial": i.name.decode("latin-1"),
             "id": bytes(i.deviceId).hex()} for i in infos[:count]]


def check_listing(bindir, present, absent):
    expected = expected_listing()
    problems = []
    document = json.loads(subprocess.run([os.path.join(bindir, "tarn"), "list", "--json"],
                                         check=True, capture_output=True, text=True).stdout)
    tarn = document.get("devices", [])
    if tarn != expected:
        problems.append("tarn list --json differs from sysfs:\n  got      %s\n  expected %s"
                        % (tarn, expected))
    library = library_listing(bindir)
    wanted = [{"status": 1, "kind": e["kind"], "serial": e["serial"], "id": e["id"]}
              for e in expected]
    if library != wanted:
        problems.append("nuboDevListDevices differs from sysfs:\n  got      %s\n  expected %s"
                        % (library, wanted))
    serials = [e["serial"] for e in tarn]
    problems += ["%s is not listed" % s for s in present if s not in serials]
    problems += ["%s is listed" % s for s in absent if s in serials]
    for device in tarn:
        print("  listed: %(index)d %(serial)s kind %(kind)d %(port)s id %(id)s %(transport)s "
              "%(remote)s" % device)
    return problems


# The attributes the library reads, in the kernel's format.
FORMATS = {"idVendor": r"[0-9a-f]{4}", "idProduct": r"[0-9a-f]{4}",
           "bInterfaceNumber": r"[0-9a-f]{2}", "product": r"[ -~]+", "serial": r"[ -~]+"}


def kind_of(path):
    if os.path.islink(path):
        return "link"
    return "folder" if os.path.isdir(path) else "file"


def check_tree(fake_root, bus):
    """Maps the fake names (bus 1, its tty) onto the real ones and compares entry by entry."""
    fake_devices = os.path.join(fake_root, "sys/bus/usb/devices")
    real_tty = os.path.basename(port_of(os.path.join(DEVICES, "%s-1" % bus)))
    problems = []
    for top, folders, files in os.walk(fake_devices):
        for name in folders + files:
            fake = os.path.join(top, name)
            relative = os.path.relpath(fake, fake_devices)
            mapped = re.sub(r"(?<![0-9])1-", "%s-" % bus, relative)
            mapped = re.sub(r"usb1", "usb%s" % bus, mapped)
            mapped = re.sub(r"tty[A-Z]+[0-9]+$", real_tty, mapped)
            real = os.path.join(DEVICES, mapped)
            if not os.path.lexists(real):
                problems.append("%s: the kernel has no %s" % (relative, mapped))
                continue
            # The fake root hub is a folder, not a link into /sys/devices: tests see the tree
            # through a bind mount of sys/bus alone (see tools/devsim/sysfs_tree.h).
            if kind_of(fake) != kind_of(real) and relative != "usb1":
                problems.append("%s is a %s, the kernel's %s a %s"
                                % (relative, kind_of(fake), mapped, kind_of(real)))
            pattern = FORMATS.get(name)
            if pattern and os.path.isfile(fake):
                for which, path in (("fake", fake), ("kernel", real)):
                    with open(path, "rb") as f:
                        text = f.read().decode("latin-1")
                    if not re.fullmatch(pattern + "\n", text):
                        problems.append("%s %s: %r is not %s followed by a line end"
                                        % (which, relative, text, pattern))
    return problems


def main():
    if sys.argv[1] == "listing":
        split = lambda text: [s for s in text.split(",") if s]
        problems = check_listing(sys.argv[2], split(sys.argv[3]), split(sys.argv[4]))
    else:
        problems = check_tree(sys.argv[2], sys.argv[3])
    for problem in problems:
        print("  " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
