"""Where a listed device's serial port is, read from the same place the library reads it: sysfs
on Linux (under TARN_DEVICE_ROOT when that is set), the USB enumerator's registry keys on Windows.
The library's records carry no port, so the binding looks it up by the device's serial."""
from __future__ import annotations

import os
from typing import Iterator, Optional

# Port names longer than this are not kept by the library (the Windows limit), so not shown here.
_MAX_PORT_NAME = 6
DESCRIPTIONS = ("Qivra USB Debug", "Dorvik(R)Velto")


def device_path(serial: str) -> Optional[str]:
    """The device path of the port of the listed device with this serial (as `tarn list` shows
    it: /dev/ttyACM0, \\\\.\\COM7), or None when it cannot be found."""
    if os.name == "nt":
        return _windows_port(serial)
    return _sysfs_port(serial)


def _roots() -> "tuple[str, str]":
    root = os.environ.get("TARN_DEVICE_ROOT")
    if root:
        return os.path.join(root, "sys"), os.path.join(root, "dev")
    return "/sys", "/dev"


def _attribute(folder: str, name: str) -> Optional[str]:
    try:
        with open(os.path.join(folder, name), "rb") as file:
            return file.read(257).rstrip(b"\n").decode(errors="replace")
    except OSError:
        return None


def _sorted_names(folder: str) -> "list[str]":
    try:
        return sorted(os.listdir(folder))
    except OSError:
        return []


def _interface_ttys(device: str) -> Iterator[str]:
    for entry in _sorted_names(device):
        interface = os.path.join(device, entry)
        if not os.path.exists(os.path.join(interface, "bInterfaceNumber")):
            continue
        for base in (os.path.join(interface, "tty"), interface):
            ttys = [n for n in _sorted_names(base) if n.startswith("tty") and len(n) > 3]
            if ttys:
                yield ttys[0]
                break


def _sysfs_port(serial: str) -> Optional[str]:
    sysfs, dev = _roots()
    devices = os.path.join(sysfs, "bus", "usb", "devices")
    for name in _sorted_names(devices):
        device = os.path.join(devices, name)
        if (_attribute(device, "idVendor") is None or _attribute(device, "serial") != serial
                or _attribute(device, "product") not in DESCRIPTIONS):
            continue
        for tty in _interface_ttys(device):
            if len(tty) - 3 <= _MAX_PORT_NAME:
                return os.path.join(dev, tty)
            return None
    return None


def _windows_port(serial: str) -> Optional[str]:
    import winreg  # pylint: disable=import-outside-toplevel  (Windows only)

    def subkeys(key: "winreg.HKEYType") -> Iterator[str]:
        index = 0
        while True:
            try:
                yield winreg.EnumKey(key, index)
            except OSError:
                return
            index += 1

    try:
        usb = winreg.OpenKey(winreg.HKEY_LOCAL_MACHINE, r"SYSTEM\CurrentControlSet\Enum\USB")
    except OSError:
        return None
    with usb:
        for model in list(subkeys(usb)):
            try:
                with winreg.OpenKey(usb, model) as model_key:
                    instances = [i for i in subkeys(model_key) if i.lower() == serial.lower()]
            except OSError:
                continue
            for instance in instances:
                try:
                    with winreg.OpenKey(usb, rf"{model}\{instance}\Device Parameters") as key:
                        port, _ = winreg.QueryValueEx(key, "PortName")
                except OSError:
                    continue
                if isinstance(port, str) and 0 < len(port) <= _MAX_PORT_NAME:
                    return "\\\\.\\" + port
    return None
