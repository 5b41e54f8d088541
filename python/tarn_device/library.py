"""The nine functions of tarn_device as typed methods of a loaded library."""
from __future__ import annotations

import ctypes
import ctypes.util
import os
from typing import Callable, List, Optional, Union

from .records import MAX_DEVICES, DeviceId, DeviceInfo
from .results import Result, TarnDeviceError

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Text = Union[str, bytes]
ConsoleCallback = Callable[[bytes], None]

_IS_WINDOWS = os.name == "nt"
_BITS = 8 * ctypes.sizeof(ctypes.c_void_p)
# The exports are cdecl; the console callback is stdcall in the 32-bit DLL.
_CALLBACK_TYPE = (ctypes.WINFUNCTYPE if _IS_WINDOWS else ctypes.CFUNCTYPE)(None, ctypes.c_char_p)

_u32, _u8, _text = ctypes.c_uint32, ctypes.c_uint8, ctypes.c_char_p
_SIGNATURES = {
    "nuboDevListDevices": (ctypes.c_int32, [ctypes.POINTER(DeviceInfo)]),
    "nuboDevConnect": (_u32, [ctypes.POINTER(DeviceId)]),
    "nuboDevDisconnect": (_u32, []),
    "nuboDevCreatePackage": (_u32, [_text, _text]),
    "nuboDevInstall": (_u32, [_u32, _text, _text]),
    "nuboDevUninstall": (_u32, [_u32, _text]),
    "nuboDevLaunch": (_u32, [_u32, _text, _u8, _u8, _u8, _text]),
    "nuboDevKill": (_u32, [_u32]),
    "nuboDevSetConsoleWrite": (_u32, [ctypes.c_void_p]),  # a _CALLBACK_TYPE, or None
}


def library_candidates() -> List[str]:
    """What Library() tries to load, in order. On Windows the DLL of this interpreter's width,
    found on PATH (Python does not search PATH for a bare name) or by the system's search;
    elsewhere the .so by the linker's cache and then by the dynamic loader's search
    (LD_LIBRARY_PATH, the system folders)."""
    if _IS_WINDOWS:
        name = f"tarn_device{_BITS}.dll"
        candidates = [ctypes.util.find_library(name), name]
    else:
        candidates = [ctypes.util.find_library("tarn_device"), "libtarn_device.so.0",
                      "libtarn_device.so"]
    return list(dict.fromkeys(c for c in candidates if c))


def _load(path: Optional[PathLike]) -> ctypes.CDLL:
    candidates = [os.fsdecode(path)] if path is not None else library_candidates()
    failures = []
    for candidate in candidates:
        try:
            return ctypes.CDLL(candidate)
        except OSError as error:
            if getattr(error, "winerror", None) == 193:
                raise OSError(f"{candidate} is not a {_BITS}-bit DLL: a {_BITS}-bit Python loads "
                              f"tarn_device{_BITS}.dll (Windows error 193)") from error
            failures.append(f"{candidate}: {error}")
    raise OSError("tarn_device library not found; pass its path to Library(). Tried:\n  "
                  + "\n  ".join(failures))


def _narrow(value: Text, what: str) -> bytes:
    data = value.encode() if isinstance(value, str) else bytes(value)
    if b"\0" in data:
        raise ValueError(f"{what} holds a zero byte")
    return data


def _path(value: PathLike, what: str) -> bytes:
    # The library takes narrow (ANSI on Windows) paths.
    if _IS_WINDOWS and not isinstance(value, bytes):
        return _narrow(os.fspath(value).encode("mbcs"), what)
    return _narrow(os.fsencode(value), what)


def _byte(value: int, what: str) -> int:
    if not 0 <= value <= 255:
        raise ValueError(f"{what} must be 0 to 255, got {value}")
    return value


class Library:
    """One loaded tarn_device library. Its state (the device table, the link, the receiver
    thread) is the process's: Library objects for the same file share it. Call from one thread
    at a time; the console callback runs on the library's receiver thread."""

    def __init__(self, path: Optional[PathLike] = None) -> None:
        self.raw = _load(path)
        for name, (restype, argtypes) in _SIGNATURES.items():
            function = getattr(self.raw, name)
            function.restype, function.argtypes = restype, argtypes
        self._console: Optional[object] = None
        # Replaced callbacks are kept too: the receiver thread may still be inside one when a
        # new one is registered, and freeing a ctypes thunk under it would crash the process.
        self._retired: List[object] = []

    @staticmethod
    def _check(operation: str, code: int) -> None:
        if code != Result.OK:
            raise TarnDeviceError(operation, code)

    def list_devices(self) -> List[DeviceInfo]:
        """The attached devices (at most 8); their deviceId is what connect() takes."""
        devices = (DeviceInfo * MAX_DEVICES)()
        return list(devices[: self.raw.nuboDevListDevices(devices)])

    def connect(self, device: Union[DeviceInfo, DeviceId]) -> int:
        """Opens the link to a listed device; returns its slot, 1 to 8."""
        device_id = device.deviceId if isinstance(device, DeviceInfo) else device
        slot = self.raw.nuboDevConnect(ctypes.byref(device_id))
        if not 1 <= slot <= MAX_DEVICES:
            raise TarnDeviceError("connect", slot)
        return slot

    def disconnect(self) -> None:
        self._check("disconnect", self.raw.nuboDevDisconnect())

    def create_package(self, package_path: PathLike, source_dir: PathLike) -> None:
        """Packs source_dir into a ZIP package at package_path."""
        self._check("create package", self.raw.nuboDevCreatePackage(
            _path(package_path, "package_path"), _path(source_dir, "source_dir")))

    def install(self, package_path: PathLike, app_name: Text) -> None:
        self._check("install", self.raw.nuboDevInstall(
            0, _path(package_path, "package_path"), _narrow(app_name, "app_name")))

    def uninstall(self, app_name: Text) -> None:
        self._check("uninstall", self.raw.nuboDevUninstall(0, _narrow(app_name, "app_name")))

    def launch(self, app_name: Text, option1: int = 0, option2: int = 0, keep_link: bool = False,
               arguments: Text = "") -> None:
        """Launches app_name. Without keep_link a successful launch closes the link."""
        self._check("launch", self.raw.nuboDevLaunch(
            0, _narrow(app_name, "app_name"), _byte(option1, "option1"),
            _byte(option2, "option2"), 1 if keep_link else 0, _narrow(arguments, "arguments")))

    def kill(self) -> None:
        self._check("kill", self.raw.nuboDevKill(0))

    def set_console_write(self, callback: Optional[ConsoleCallback]) -> None:
        """Registers callback(text: bytes) for the device's console output, or with None removes
        it. It runs on the library's receiver thread; exceptions it raises are printed and
        dropped. The binding keeps it alive while the library may call it."""
        thunk = None if callback is None else _CALLBACK_TYPE(lambda text: callback(text or b""))
        pointer = None if thunk is None else ctypes.cast(thunk, ctypes.c_void_p)
        self._check("set console write", self.raw.nuboDevSetConsoleWrite(pointer))
        if self._console is not None:
            self._retired.append(self._console)
        self._console = thunk

    def link(self, device: Union[DeviceInfo, DeviceId]) -> "Link":
        """A context manager: connects on entry, disconnects on exit."""
        return Link(self, device)


class Link:
    """`with library.link(device) as link:` - the link is open inside the block (link.slot is
    its slot) and closed after it, also when the block raises. A link the library already closed
    (a launch without keep_link, a dropped link) is left as it is."""

    def __init__(self, library: Library, device: Union[DeviceInfo, DeviceId]) -> None:
        self.library = library
        self.device = device
        self.slot = 0

    def __enter__(self) -> "Link":
        self.slot = self.library.connect(self.device)
        return self

    def __exit__(self, *exc_info: object) -> None:
        try:
            self.library.disconnect()
        except TarnDeviceError as error:
            if error.result is not Result.NOT_CONNECTED:
                raise

