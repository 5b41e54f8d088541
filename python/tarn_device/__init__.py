"""tarn_device from Python: the host library for USB development devices, through ctypes.

    import tarn_device
    lib = tarn_device.Library()          # or Library("path/to/libtarn_device.so")
    device = lib.list_devices()[0]       # .serial, .description, .port
    with lib.link(device) as link:
        link.create_package("hello.zip", "examples/hello-app")
        link.install("hello.zip", "hello")
        console = link.console(timeout=3)   # taking messages from now on
        link.launch("hello", keep_link=True)
        for text in console:             # until 3 s pass without a message
            print(text, end="")
        link.kill()

Failures raise TarnDeviceError, whose `result` is a Result (the library's code, with its
meaning) or None for a device's own nonzero result (`code` holds the value either way). A request
given timeout=S that has no answer in S seconds raises RequestTimeoutError (also a TimeoutError),
having closed the link to end it.
"""
from .library import Console, Library, Link, library_candidates
from .records import MAX_DEVICES, DeviceId, DeviceInfo, DeviceKind
from .results import RequestTimeoutError, Result, TarnDeviceError

__version__ = "0.1.0"

__all__ = [
    "MAX_DEVICES",
    "Console",
    "DeviceId",
    "DeviceInfo",
    "DeviceKind",
    "Library",
    "Link",
    "RequestTimeoutError",
    "Result",
    "TarnDeviceError",
    "library_candidates",
]
