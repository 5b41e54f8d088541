"""The records of the public header as ctypes structures, their layout checked on import."""
from __future__ import annotations

import ctypes
import enum
from typing import Optional

from . import ports

MAX_DEVICES = 8


class DeviceKind(enum.IntEnum):
    """DeviceInfo.kind: which of the two accepted device descriptions the device has."""

    VELTO = 0  # "Dorvik(R)Velto"
    USB_DEBUG = 1  # "Qivra USB Debug"


class DeviceId(ctypes.Structure):
    """The opaque 16-byte identifier of a listed device."""

    _fields_ = [("bytes", ctypes.c_uint8 * 16)]


class DeviceInfo(ctypes.Structure):
    """One listed device: 152 bytes, no gaps, the same for 32- and 64-bit libraries."""

    _fields_ = [
        ("deviceId", DeviceId),
        ("status", ctypes.c_int32),
        ("kind", ctypes.c_int32),
        ("name", ctypes.c_char * 128),
    ]

    @property
    def serial(self) -> str:
        """The device's serial number (the record's name)."""
        return self.name.decode(errors="replace")

    @property
    def description(self) -> str:
        """The device description the library accepted it by: "Qivra USB Debug" or
        "Dorvik(R)Velto" (the kind's number for a kind this binding does not know)."""
        return _DESCRIPTIONS.get(self.kind, str(self.kind))

    @property
    def port(self) -> Optional[str]:
        """The device path of its serial port as `tarn list` shows it (/dev/ttyACM0, \\\\.\\COM7),
        looked up now by the serial where the library finds it; None when it cannot be found
        (the device went, or has no port)."""
        return ports.device_path(self.serial)

    def __repr__(self) -> str:
        try:
            kind = DeviceKind(self.kind).name
        except ValueError:
            kind = str(self.kind)
        return (f"DeviceInfo(serial={self.serial!r}, kind={kind}, status={self.status}, "
                f"port={self.port!r})")


_DESCRIPTIONS = {DeviceKind.VELTO: "Dorvik(R)Velto", DeviceKind.USB_DEBUG: "Qivra USB Debug"}


def _check_layout() -> None:
    expected = [
        (ctypes.sizeof(DeviceId), 16, "sizeof(DeviceId)"),
        (ctypes.sizeof(DeviceInfo), 152, "sizeof(DeviceInfo)"),
        (DeviceInfo.status.offset, 16, "offsetof(DeviceInfo, status)"),
        (DeviceInfo.kind.offset, 20, "offsetof(DeviceInfo, kind)"),
        (DeviceInfo.name.offset, 24, "offsetof(DeviceInfo, name)"),
    ]
    for got, want, what in expected:
        if got != want:
            raise ImportError(f"tarn_device: {what} is {got} here, the library's is {want}")


_check_layout()
