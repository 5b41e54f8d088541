#!/usr/bin/env python3
"""host_example.py: the host flow of host_example.c from Python, with the tarn_device binding.

    python3 host_example.py APP_DIR APP_NAME [SERIAL] [LIBRARY]

Loads the library as tarn_device.Library() finds it (libtarn_device.so; on Windows the DLL
matching the interpreter), or LIBRARY; lists the devices, connects to the first (or the one with
SERIAL), packs APP_DIR, installs and launches it with the link kept, prints its console output
for three seconds, stops it and disconnects. Exit status 0 on success, 1 on any failure.
Install the binding with `pip install ./python` or a wheel (see the README); run from a checkout,
it also finds the binding beside this folder and, failing the usual search, the library of the
checkout's build (build/linux/bin, or build/win64/bin or build/win32/bin for the interpreter's
width).
"""
import ctypes
import os
import sys
import time

CHECKOUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
try:
    import tarn_device
except ImportError:  # run from a checkout: the binding's sources beside this folder
    sys.path.insert(0, os.path.join(CHECKOUT, "python"))
    import tarn_device


def load_library(path):
    """The library at path; else as Library() finds it; else the checkout's build."""
    if path:
        return tarn_device.Library(path)
    try:
        return tarn_device.Library()
    except OSError:
        bits = 8 * ctypes.sizeof(ctypes.c_void_p)
        built = (os.path.join("build", f"win{bits}", "bin", f"tarn_device{bits}.dll")
                 if os.name == "nt" else os.path.join("build", "linux", "bin", "libtarn_device.so"))
        if not os.path.isfile(os.path.join(CHECKOUT, built)):
            raise
        return tarn_device.Library(os.path.join(CHECKOUT, built))


def on_console(text):
    # Runs on the library's receiver thread.
    sys.stdout.write(text.decode(errors="replace"))
    sys.stdout.flush()


def step(name, call, *args, **kwargs):
    """Runs one call, printing its result the way host_example.c does."""
    try:
        call(*args, **kwargs)
    except tarn_device.TarnDeviceError as error:
        print(f"{name}: 0x{error.code:08X} ({error.describe()})", flush=True)
        return False
    print(f"{name}: 0x{tarn_device.Result.OK:08X}", flush=True)
    return True


def run(lib, source, app):
    package = app + ".zip"
    try:
        ok = step("create package", lib.create_package, package, source) and step(
            "install", lib.install, package, app)
        if ok:
            lib.set_console_write(on_console)
            ok = step("launch", lib.launch, app, keep_link=True)
            if ok:
                time.sleep(3)
                ok = step("kill", lib.kill)
            lib.set_console_write(None)
        return ok
    finally:
        if os.path.exists(package):
            os.remove(package)


def main(argv):
    if len(argv) < 3:
        print(f"usage: {argv[0]} APP_DIR APP_NAME [SERIAL] [LIBRARY]", file=sys.stderr)
        return 1
    source, app = argv[1], argv[2]
    serial = argv[3] if len(argv) > 3 and argv[3] else None
    lib = load_library(argv[4] if len(argv) > 4 else None)

    devices = lib.list_devices()
    print(f"devices: {len(devices)}")
    chosen = next((d for d in devices if serial is None or d.serial == serial), None)
    if chosen is None:
        print("no device to connect to", file=sys.stderr)
        return 1
    try:
        with lib.link(chosen) as link:
            print(f"connected to {chosen.serial} in slot {link.slot}")
            ok = run(lib, source, app)
            # Closed here to print its result; the block's end then finds no link to close.
            ok = step("disconnect", lib.disconnect) and ok
    except tarn_device.TarnDeviceError as error:  # the connect
        print(f"{error.operation}: 0x{error.code:08X} ({error.describe()})")
        return 1
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
