"""The nine functions of tarn_device as typed methods of a loaded library."""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import queue
import threading
from typing import Callable, Dict, Generic, List, Optional, TypeVar, Union, cast, overload

from .records import MAX_DEVICES, DeviceId, DeviceInfo
from .results import RequestTimeoutError, Result, TarnDeviceError

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Text = Union[str, bytes]
ConsoleCallback = Callable[[bytes], None]
# A console message: str when decoded (the default), bytes with encoding=None.
Item = TypeVar("Item", str, bytes)

_IS_WINDOWS = os.name == "nt"
_BITS = 8 * ctypes.sizeof(ctypes.c_void_p)
# The exports are cdecl; the console callback is stdcall in the 32-bit DLL.
_CALLBACK_TYPE = (ctypes.WINFUNCTYPE if _IS_WINDOWS else ctypes.CFUNCTYPE)(None, ctypes.c_char_p)
_HERE = os.path.dirname(os.path.abspath(__file__))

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


def _library_name() -> str:
    return f"tarn_device{_BITS}.dll" if _IS_WINDOWS else "libtarn_device.so"


def library_candidates() -> List[str]:
    """What Library() tries to load, in order. First the library a wheel carries in this
    package's folder; then on Windows the DLL of this interpreter's width, found on PATH (Python
    does not search PATH for a bare name) or by the system's search; elsewhere the .so by the
    linker's cache and then by the dynamic loader's search (LD_LIBRARY_PATH, the system
    folders)."""
    bundled = os.path.join(_HERE, _library_name())
    candidates = [bundled] if os.path.isfile(bundled) else []
    if _IS_WINDOWS:
        candidates += [ctypes.util.find_library(_library_name()), _library_name()]
    else:
        candidates += [ctypes.util.find_library("tarn_device"), "libtarn_device.so.0",
                       "libtarn_device.so"]
    return list(dict.fromkeys(c for c in candidates if c))


def _file_kind(path: str) -> "Optional[tuple[str, str, Optional[int]]]":
    """What a file is, read from its header: a description ("a Windows DLL (x86-64)", "a Linux
    shared library (32-bit)"), its system ("windows" or "linux") and its width (None when
    unknown); None when it is neither (or cannot be read)."""
    try:
        with open(path, "rb") as file:
            head = file.read(4096)
    except OSError:
        return None
    if head[:4] == b"\x7fELF" and len(head) > 4:
        bits = {1: 32, 2: 64}.get(head[4])
        return f"a Linux shared library ({bits}-bit)" if bits else "an ELF file", "linux", bits
    if head[:2] != b"MZ" or len(head) < 64:
        return None
    offset = int.from_bytes(head[60:64], "little")
    machine = int.from_bytes(head[offset + 4:offset + 6], "little") \
        if head[offset:offset + 4] == b"PE\0\0" else None
    name, bits = {0x8664: ("x86-64", 64), 0x14C: ("32-bit x86", 32)}.get(machine, (None, None))
    return (f"a Windows DLL ({name})" if name else "a Windows DLL"), "windows", bits


def _load_failure(candidate: str, error: OSError) -> Optional[OSError]:
    """A failure that says what is wrong with the file when it exists but is the other system's
    library or the other width's, rather than a missing or broken one (None then)."""
    kind = _file_kind(candidate)
    here = "windows" if _IS_WINDOWS else "linux"
    wrong_width = getattr(error, "winerror", None) == 193
    if kind is not None and kind[1] == here and kind[2] in (None, _BITS) and not wrong_width:
        return None
    if kind is None and not wrong_width:
        return None
    want = (f"a {_BITS}-bit Python on Windows loads tarn_device{_BITS}.dll" if _IS_WINDOWS
            else f"a {_BITS}-bit Python on Linux loads libtarn_device.so")
    what = kind[0] if kind is not None else f"not a {_BITS}-bit DLL"
    return OSError(f"{candidate} is {what}: {want} ({error})")


def _load(path: Optional[PathLike]) -> ctypes.CDLL:
    candidates = [os.fsdecode(path)] if path is not None else library_candidates()
    failures = []
    for candidate in candidates:
        try:
            return ctypes.CDLL(candidate)
        except OSError as error:
            wrong = _load_failure(candidate, error)
            if wrong is not None:
                raise wrong from error
            failures.append(f"{candidate}: {error}")
    found = any(os.path.exists(c) for c in candidates)
    raise OSError(f"tarn_device library {'cannot be loaded' if found else 'not found'}. "
                  f"{_WHERE_TO_PUT_IT} Tried:\n  " + "\n  ".join(failures))


_WHERE_TO_PUT_IT = (
    "Pass its path to Library(), put the folder of tarn_device64.dll (or 32) on PATH, or install "
    "the wheel of this platform, which carries it." if _IS_WINDOWS else
    "Pass its path to Library(), put the folder of libtarn_device.so on LD_LIBRARY_PATH (which "
    "the dynamic loader reads, e.g. LD_LIBRARY_PATH=build/linux/bin), or install the wheel of "
    "this platform, which carries it.")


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


class _Callbacks:
    """The console callbacks of one loaded library, kept for the process in a module-level
    table, not on a Library object: the library keeps calling a registered callback whatever
    becomes of the Python object that registered it.

    A replaced thunk is released once the library no longer calls it. Called outside the
    callback, nuboDevSetConsoleWrite returns only after a running callback has returned, so the
    old thunk can go at once. Called inside the callback (on the receiver thread), the old thunk
    is the one running: it is kept until the next replacement made outside."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.thunk: Optional[object] = None
        self.callback: Optional[ConsoleCallback] = None
        self.kept: List[object] = []
        self.running = threading.local()

    def inside(self) -> bool:
        return getattr(self.running, "depth", 0) > 0

    def thunk_for(self, callback: ConsoleCallback) -> object:
        def call(text: Optional[bytes]) -> None:
            self.running.depth = getattr(self.running, "depth", 0) + 1
            try:
                callback(text or b"")
            finally:
                self.running.depth -= 1

        return _CALLBACK_TYPE(call)

    def replaced(self, thunk: Optional[object], callback: Optional[ConsoleCallback],
                 inside: bool) -> None:
        with self.lock:
            if inside:
                self.kept.append(self.thunk)
            else:
                self.kept.clear()
            self.thunk, self.callback = thunk, callback


_CALLBACKS: Dict[int, _Callbacks] = {}
_CALLBACKS_LOCK = threading.Lock()


def _callbacks_of(raw: ctypes.CDLL) -> _Callbacks:
    with _CALLBACKS_LOCK:
        return _CALLBACKS.setdefault(raw._handle, _Callbacks())  # pylint: disable=protected-access


class _RequestLimit:
    """Ends a request that has no answer within `seconds`: a timer thread closes the link,
    and the waiting request then returns NUBO_DEV_ERR_LINK_LOST. The lock keeps the timer from
    closing a link after the request has returned."""

    def __init__(self, raw: ctypes.CDLL, seconds: float) -> None:
        self._raw = raw
        self._lock = threading.Lock()
        self._done = False
        self._closed_link = False
        self._timer = threading.Timer(seconds, self._expire)
        self._timer.daemon = True
        self._timer.start()

    def _expire(self) -> None:
        with self._lock:
            if not self._done:
                self._closed_link = self._raw.nuboDevDisconnect() == Result.OK

    def stop(self) -> bool:
        """Called once the request returned; whether the timer closed the link."""
        with self._lock:
            self._done = True
        self._timer.cancel()
        return self._closed_link


class Library:
    """One loaded tarn_device library. Its state (the device table, the link, the receiver
    thread, the console callback) is the process's: Library objects for the same file share it,
    and dropping one changes nothing.

    Call from one thread at a time, with one exception: disconnect() may come from another
    thread while a request waits, and ends that request (it raises LINK_LOST); a request's
    `timeout=` does just that from a timer thread of the binding. The console callback runs on
    the library's receiver thread."""

    def __init__(self, path: Optional[PathLike] = None) -> None:
        """Loads the library at path, or the first of library_candidates() that loads. Raises
        OSError naming what was tried, or saying that the file is of the wrong kind or width."""
        self.raw = _load(path)
        for name, (restype, argtypes) in _SIGNATURES.items():
            function = getattr(self.raw, name)
            function.restype, function.argtypes = restype, argtypes
        self._callbacks = _callbacks_of(self.raw)

    @staticmethod
    def _check(operation: str, code: int) -> None:
        if code != Result.OK:
            raise TarnDeviceError(operation, code)

    def list_devices(self) -> List[DeviceInfo]:
        """The attached devices (at most 8), in the library's order; each one's deviceId is what
        connect() and link() take, its serial, description and port say which it is."""
        devices = (DeviceInfo * MAX_DEVICES)()
        return list(devices[: self.raw.nuboDevListDevices(devices)])

    def connect(self, device: Union[DeviceInfo, DeviceId]) -> int:
        """Opens the link to a listed device; returns its slot, 1 to 8. Raises TarnDeviceError
        (NO_DEVICE, ALREADY_CONNECTED, IN_CALLBACK) otherwise."""
        device_id = device.deviceId if isinstance(device, DeviceInfo) else device
        slot = self.raw.nuboDevConnect(ctypes.byref(device_id))
        if not 1 <= slot <= MAX_DEVICES:
            raise TarnDeviceError("connect", slot)
        return slot

    def disconnect(self) -> None:
        """Closes the link. Raises TarnDeviceError (NOT_CONNECTED) when none is open. May be
        called from another thread while a request waits: the request raises LINK_LOST."""
        self._check("disconnect", self.raw.nuboDevDisconnect())

    def _request(self, operation: str, call: Callable[[], int],
                 timeout: Optional[float]) -> None:
        if timeout is None:
            self._check(operation, call())
            return
        if not timeout > 0:
            raise ValueError(f"timeout must be more than 0 seconds, got {timeout}")
        limit = _RequestLimit(self.raw, timeout)
        try:
            code = call()
        finally:
            closed_link = limit.stop()
        # NOT_CONNECTED too: the time can run out before the request reaches the link.
        if closed_link and code in (Result.LINK_LOST, Result.NOT_CONNECTED):
            raise RequestTimeoutError(operation, timeout)
        self._check(operation, code)

    def create_package(self, package_path: PathLike, source_dir: PathLike) -> None:
        """Packs source_dir into a ZIP package at package_path (entries under Application/).
        Needs no link. A failure leaves what was at package_path as it was."""
        self._check("create package", self.raw.nuboDevCreatePackage(
            _path(package_path, "package_path"), _path(source_dir, "source_dir")))

    # The four requests wait for the device's answer, without limit unless given timeout=S
    # (seconds, more than 0): with no answer by then the link is closed, which ends the request
    # with RequestTimeoutError (a TarnDeviceError and a TimeoutError); connect again to go on.
    # An answer that comes at the moment the time runs out is kept, the link closed all the same.

    def install(self, package_path: PathLike, app_name: Text,
                timeout: Optional[float] = None) -> None:
        """Sends the package to the device and installs it as app_name; waits for the device's
        answer, at most `timeout` seconds when given (then RequestTimeoutError, the link closed).
        Raises TarnDeviceError with the library's code or the device's nonzero result."""
        path, name = _path(package_path, "package_path"), _narrow(app_name, "app_name")
        self._request("install", lambda: self.raw.nuboDevInstall(0, path, name), timeout)

    def uninstall(self, app_name: Text, timeout: Optional[float] = None) -> None:
        """Removes app_name from the device; waits for the device's answer (timeout: as for
        install)."""
        name = _narrow(app_name, "app_name")
        self._request("uninstall", lambda: self.raw.nuboDevUninstall(0, name), timeout)

    def launch(self, app_name: Text, option1: int = 0, option2: int = 0, keep_link: bool = False,
               arguments: Text = "", timeout: Optional[float] = None) -> None:
        """Launches app_name with two option bytes (0 to 255) and an argument string. Without
        keep_link a successful launch closes the link; keep it to receive console output.
        Waits for the device's answer (timeout: as for install)."""
        request = (0, _narrow(app_name, "app_name"), _byte(option1, "option1"),
                   _byte(option2, "option2"), 1 if keep_link else 0,
                   _narrow(arguments, "arguments"))
        self._request("launch", lambda: self.raw.nuboDevLaunch(*request), timeout)

    def kill(self, timeout: Optional[float] = None) -> None:
        """Stops the application running on the device; waits for the device's answer (timeout:
        as for install)."""
        self._request("kill", lambda: self.raw.nuboDevKill(0), timeout)

    def set_console_write(self, callback: Optional[ConsoleCallback]) -> None:
        """Registers callback(text: bytes) for the device's console output, one call per
        message, or with None removes it. It runs on the library's receiver thread; exceptions
        it raises are printed and dropped. Return soon: while it runs the library reads nothing,
        and a callback running past 5 s lets the silence rule drop the link.

        Called outside the callback, this returns once a callback already running has returned,
        so the old one is never called after it. The binding keeps the callback alive while the
        library may call it, also when this Library object is dropped."""
        thunk = None if callback is None else self._callbacks.thunk_for(callback)
        pointer = None if thunk is None else ctypes.cast(thunk, ctypes.c_void_p)
        inside = self._callbacks.inside()
        # Kept before the library can call it; a failed call releases nothing.
        with self._callbacks.lock:
            self._callbacks.kept.append(thunk)
        self._check("set console write", self.raw.nuboDevSetConsoleWrite(pointer))
        self._callbacks.replaced(thunk, callback, inside)

    @property
    def console_callback(self) -> Optional[ConsoleCallback]:
        """The callback registered through the binding, or None."""
        return self._callbacks.callback

    @overload
    def console(self, timeout: Optional[float] = None,
                encoding: str = "utf-8") -> "Console[str]": ...

    @overload
    def console(self, timeout: Optional[float], encoding: None) -> "Console[bytes]": ...

    @overload
    def console(self, timeout: Optional[float] = None, *,
                encoding: None) -> "Console[bytes]": ...

    def console(self, timeout: Optional[float] = None,
                encoding: Optional[str] = "utf-8") -> "Union[Console[str], Console[bytes]]":
        """The device's console messages as an iterator, one item per message:
        `for text in lib.console(timeout=5): ...`. It takes the messages from this call on, so
        make it before a launch to miss none. Items are str decoded with `encoding` (undecodable
        bytes replaced), or bytes with encoding=None. The iteration ends when no message has
        come for `timeout` seconds (None: it waits until the caller stops it).

        While it is open the messages go to it instead of a registered callback; that callback
        is registered again when it closes: when the iteration ends, on close(), at the end of a
        `with` block, or when the iterator is dropped. Messages wait in memory until taken."""
        if encoding is None:
            return Console[bytes](self, timeout, None)
        return Console[str](self, timeout, encoding)

    def link(self, device: Union[DeviceInfo, DeviceId]) -> "Link":
        """A context manager: `with lib.link(device) as link:` connects on entry and disconnects
        on exit; the Link it yields makes the requests."""
        return Link(self, device)


class Console(Generic[Item]):
    """An iterator over console messages fed from the library's callback; see Library.console.
    Also a context manager, which closes it at the end of the block."""

    def __init__(self, library: Library, timeout: Optional[float],
                 encoding: Optional[str]) -> None:
        self._library = library
        self._timeout = timeout
        self._encoding = encoding
        self._messages: "queue.SimpleQueue[bytes]" = queue.SimpleQueue()
        self._previous = library.console_callback
        self._open = False
        library.set_console_write(self._messages.put)
        self._open = True

    def __iter__(self) -> "Console[Item]":
        return self

    def __next__(self) -> Item:
        if not self._open:
            raise StopIteration
        try:
            text = self._messages.get(timeout=self._timeout)
        except queue.Empty:
            self.close()
            raise StopIteration from None
        if self._encoding is None:
            return cast(Item, text)
        return cast(Item, text.decode(self._encoding, errors="replace"))

    def close(self) -> None:
        """Stops taking messages and registers the callback that was registered before."""
        if self._open:
            self._open = False
            self._library.set_console_write(self._previous)

    def __enter__(self) -> "Console[Item]":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_open", False):
            self.close()


class Link:
    """`with library.link(device) as link:` - the link is open inside the block (link.slot is
    its slot) and closed after it, also when the block raises. A link the library already closed
    (a launch without keep_link, a dropped link) is left as it is. The requests are methods of
    the link as of the library; the library has one link at a time."""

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

    def install(self, package_path: PathLike, app_name: Text,
                timeout: Optional[float] = None) -> None:
        """Library.install: sends the package and installs it as app_name."""
        self.library.install(package_path, app_name, timeout)

    def uninstall(self, app_name: Text, timeout: Optional[float] = None) -> None:
        """Library.uninstall: removes app_name from the device."""
        self.library.uninstall(app_name, timeout)

    def launch(self, app_name: Text, option1: int = 0, option2: int = 0, keep_link: bool = False,
               arguments: Text = "", timeout: Optional[float] = None) -> None:
        """Library.launch: without keep_link a successful launch closes the link."""
        self.library.launch(app_name, option1, option2, keep_link, arguments, timeout)

    def kill(self, timeout: Optional[float] = None) -> None:
        """Library.kill: stops the running application."""
        self.library.kill(timeout)

    def create_package(self, package_path: PathLike, source_dir: PathLike) -> None:
        """Library.create_package: packs source_dir into package_path (touches no link)."""
        self.library.create_package(package_path, source_dir)

    def set_console_write(self, callback: Optional[ConsoleCallback]) -> None:
        """Library.set_console_write: registers (or with None removes) the console callback."""
        self.library.set_console_write(callback)

    @overload
    def console(self, timeout: Optional[float] = None,
                encoding: str = "utf-8") -> Console[str]: ...

    @overload
    def console(self, timeout: Optional[float], encoding: None) -> Console[bytes]: ...

    @overload
    def console(self, timeout: Optional[float] = None, *,
                encoding: None) -> Console[bytes]: ...

    def console(self, timeout: Optional[float] = None,
                encoding: Optional[str] = "utf-8") -> Union[Console[str], Console[bytes]]:
        """Library.console: `for text in link.console(timeout=5):` iterates over the console
        messages until none has come for timeout seconds."""
        if encoding is None:
            return self.library.console(timeout, None)
        return self.library.console(timeout, encoding)

    def disconnect(self) -> None:
        """Closes the link now; the block's end then finds none to close."""
        self.library.disconnect()
