"""tarn_device from Python: the host library for USB development devices, through ctypes.

    import tarn_device
    lib = tarn_device.Library()          # or Library("path/to/libtarn_device.so")
    device = lib.list_devices()[0]
    with lib.link(device):
        lib.create_package("hello.zip", "examples/hello-app")
        lib.install("hello.zip", "hello")
        lib.set_console_write(lambda text: print(text.decode(errors="replace"), end=""))
        lib.launch("hello", keep_link=True)
        ...
        lib.kill()

Failures raise TarnDeviceError, whose `result` is a Result (the library's code, with its
meaning) or None for a device's own nonzero result (`code` holds the value either way).
"""
from .library import Library, Link, library_candidates
from .records import MAX_DEVICES, DeviceId, DeviceInfo, DeviceKind
from .results import Result, TarnDeviceError

__version__ = "0.1.0"

__all__ = [
    "MAX_DEVICES",
    "DeviceId",
    "DeviceInfo",
    "DeviceKind",
    "Library",
    "Link",
    "Result",
    "TarnDeviceError",
    "library_candidates",
]
