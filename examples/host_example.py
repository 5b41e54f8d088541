#!/usr/bin/env python3
"""host_example.py: the host flow of host_example.c from Python with ctypes.

    python3 host_example.py APP_DIR APP_NAME [SERIAL] [LIBRARY]

Loads libtarn_device.so (tarn_device64.dll / tarn_device32.dll on Windows, matching the
interpreter), lists the devices, connects to the first (or the one with SERIAL), packs APP_DIR,
installs and launches it with the link kept, prints its console output for three seconds, stops
it and disconnects. Exit status 0 on success, 1 on any failure.
"""
import ctypes
import os
import sys
import time

NUBO_DEV_OK = 0
MAX_DEVICES = 8


class DeviceId(ctypes.Structure):
    _fields_ = [("bytes", ctypes.c_uint8 * 16)]


class DeviceInfo(ctypes.Structure):
    _fields_ = [
        ("deviceId", DeviceId),
        ("status", ctypes.c_int32),
        ("kind", ctypes.c_int32),
        ("name", ctypes.c_char * 128),
    ]


assert ctypes.sizeof(DeviceInfo) == 152


def load(path=None):
    if os.name == "nt":
        bits = 64 if ctypes.sizeof(ctypes.c_void_p) == 8 else 32
        library = ctypes.CDLL(path or f"tarn_device{bits}.dll")  # the exports are cdecl
        callback_type = ctypes.WINFUNCTYPE  # the console callback is stdcall in 32-bit builds
    else:
        library = ctypes.CDLL(path or "libtarn_device.so")
        callback_type = ctypes.CFUNCTYPE
    u32, u8, text = ctypes.c_uint32, ctypes.c_uint8, ctypes.c_char_p
    signatures = {
        "nuboDevListDevices": (ctypes.c_int32, [ctypes.POINTER(DeviceInfo)]),
        "nuboDevConnect": (u32, [ctypes.POINTER(DeviceId)]),
        "nuboDevDisconnect": (u32, []),
        "nuboDevCreatePackage": (u32, [text, text]),
        "nuboDevInstall": (u32, [u32, text, text]),
        "nuboDevUninstall": (u32, [u32, text]),
        "nuboDevLaunch": (u32, [u32, text, u8, u8, u8, text]),
        "nuboDevKill": (u32, [u32]),
        "nuboDevSetConsoleWrite": (u32, [ctypes.c_void_p]),
    }
    for name, (result, arguments) in signatures.items():
        function = getattr(library, name)
        function.restype, function.argtypes = result, arguments
    return library, callback_type(None, ctypes.c_char_p)


def check(step, result):
    print(f"{step}: 0x{result:08X}", flush=True)
    return result == NUBO_DEV_OK


def main(argv):
    if len(argv) < 3:
        print(f"usage: {argv[0]} APP_DIR APP_NAME [SERIAL] [LIBRARY]", file=sys.stderr)
        return 1
    source, app = argv[1].encode(), argv[2].encode()
    serial = argv[3].encode() if len(argv) > 3 and argv[3] else None
    lib, callback_type = load(argv[4] if len(argv) > 4 else None)

    devices = (DeviceInfo * MAX_DEVICES)()
    count = lib.nuboDevListDevices(devices)
    print(f"devices: {count}")
    chosen = next((d for d in devices[:count] if serial is None or d.name == serial), None)
    if chosen is None:
        print("no device to connect to", file=sys.stderr)
        return 1
    slot = lib.nuboDevConnect(ctypes.byref(chosen.deviceId))
    if not 1 <= slot <= MAX_DEVICES:
        print(f"connect: 0x{slot:08X}")
        return 1
    print(f"connected to {chosen.name.decode(errors='replace')} in slot {slot}")

    # Runs on the library's receiver thread. Keep the object alive while it is registered.
    def on_console(text):
        sys.stdout.write(text.decode(errors="replace"))
        sys.stdout.flush()

    console = callback_type(on_console)
    package = app + b".zip"
    ok = check("create package", lib.nuboDevCreatePackage(package, source)) and check(
        "install", lib.nuboDevInstall(0, package, app)
    )
    if ok:
        lib.nuboDevSetConsoleWrite(ctypes.cast(console, ctypes.c_void_p))
        ok = check("launch", lib.nuboDevLaunch(0, app, 0, 0, 1, b""))
        if ok:
            time.sleep(3)
            ok = check("kill", lib.nuboDevKill(0))
        lib.nuboDevSetConsoleWrite(None)
    check("disconnect", lib.nuboDevDisconnect())
    if os.path.exists(package):
        os.remove(package)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
