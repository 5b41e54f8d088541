"""The binding against the real library: its records, results and failures without a device,
and (when TARN_TEST_SERIAL names a listed simulated device) the whole host flow.

    python -m unittest discover -s python/tests     (the library found as Library() finds it)
Environment: TARN_TEST_SERIAL and TARN_TEST_APP (a device to use and the folder to pack),
TARN_TEST_VERSION (the version the package must carry), TARN_TEST_BUNDLED (installed from a
wheel: the library it carries is the one loaded), TARN_TEST_DEVSIM (tarn-devsim, to add a slow
device to the tree of TARN_DEVICE_ROOT).
"""
import ctypes
import gc
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import weakref

import tarn_device
from tarn_device import (DeviceId, DeviceInfo, Library, RequestTimeoutError, Result,
                         TarnDeviceError)

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


class Records(unittest.TestCase):
    def test_layouts_match_the_header(self):
        self.assertEqual(ctypes.sizeof(DeviceId), 16)
        self.assertEqual(ctypes.sizeof(DeviceInfo), 152)
        self.assertEqual((DeviceInfo.status.offset, DeviceInfo.kind.offset,
                          DeviceInfo.name.offset), (16, 20, 24))

    def test_a_wheel_loads_the_library_it_carries(self):
        if not os.environ.get("TARN_TEST_BUNDLED"):
            self.skipTest("TARN_TEST_BUNDLED not set")
        self.assertEqual(os.path.dirname(Library().raw._name),
                         os.path.dirname(os.path.abspath(tarn_device.__file__)))

    def test_version_is_the_projects(self):
        want = os.environ.get("TARN_TEST_VERSION")
        if not want:
            self.skipTest("TARN_TEST_VERSION not set")
        self.assertEqual(tarn_device.__version__, want)


class Results(unittest.TestCase):
    def test_every_code_has_the_readmes_name_value_and_meaning(self):
        rows = re.findall(r"^\| `(NUBO_DEV_\w+)` \| (0x[0-9A-F]{8}) \| ([^|]+) \|",
                          README.read_text(), re.MULTILINE)
        self.assertEqual(len(rows), len(Result))
        for name, value, meaning in rows:
            result = Result(int(value, 16))
            self.assertEqual((result.c_name, result.meaning), (name, meaning.strip()))

    def test_a_device_result_is_not_taken_for_a_library_code(self):
        error = TarnDeviceError("kill", 0x12)
        self.assertIsNone(error.result)
        self.assertEqual(str(error), "kill: device result 0x00000012")
        self.assertIs(TarnDeviceError("kill", 0xFFFFFFFF).result, Result.LINK_LOST)


class WithoutALink(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = Library()

    def assertFails(self, result, call, *args, **kwargs):
        with self.assertRaises(TarnDeviceError) as caught:
            call(*args, **kwargs)
        self.assertIs(caught.exception.result, result)

    def test_requests_need_a_link(self):
        for call, args in [(self.lib.disconnect, ()), (self.lib.kill, ()),
                           (self.lib.uninstall, ("app",)), (self.lib.launch, ("app",)),
                           (self.lib.install, ("missing.zip", "app"))]:
            with self.subTest(call.__name__):
                self.assertFails(Result.NOT_CONNECTED, call, *args)

    def test_connect_to_an_unlisted_id(self):
        unlisted = DeviceId((ctypes.c_uint8 * 16)(*([0xFF] * 16)))
        self.assertFails(Result.NO_DEVICE, self.lib.connect, unlisted)

    def test_package_failures(self):
        with tempfile.TemporaryDirectory() as work:
            empty = pathlib.Path(work, "empty")
            empty.mkdir()
            self.assertFails(Result.EMPTY_PACKAGE, self.lib.create_package,
                             pathlib.Path(work, "e.zip"), empty)
            source = pathlib.Path(work, "app")
            source.mkdir()
            (source / "main.lua").write_text("print(1)\n")
            self.assertFails(Result.CREATE_PACKAGE, self.lib.create_package,
                             pathlib.Path(work, "no-such-folder", "p.zip"), source)

    def test_arguments_the_c_interface_cannot_carry_are_refused(self):
        for call, args, kwargs in [(self.lib.launch, ("app", 256), {}),
                                   (self.lib.uninstall, ("a\0b",), {}),
                                   (self.lib.create_package, ("p.zip", b"dir\0"), {}),
                                   (self.lib.kill, (), {"timeout": 0}),
                                   (self.lib.install, ("p.zip", "app"), {"timeout": -1}),
                                   (self.lib.uninstall, ("app",), {"timeout": float("nan")})]:
            with self.subTest(args=args, kwargs=kwargs), self.assertRaises(ValueError):
                call(*args, **kwargs)

    def test_a_timeout_without_a_link_is_no_timeout(self):
        # The timer finds no link to close: the request's own NOT_CONNECTED stands.
        with self.assertRaises(TarnDeviceError) as caught:
            self.lib.kill(timeout=0.001)
        self.assertNotIsInstance(caught.exception, RequestTimeoutError)
        self.assertIs(caught.exception.result, Result.NOT_CONNECTED)

    def test_a_library_that_cannot_load_says_why(self):
        pe = bytearray(512)
        pe[:2], pe[60:64] = b"MZ", (128).to_bytes(4, "little")
        pe[128:134] = b"PE\0\0" + (0x8664).to_bytes(2, "little")
        elf32 = b"\x7fELF\x01\x01\x01" + bytes(57)
        with tempfile.TemporaryDirectory() as work:
            cases = [("tarn_device64.dll", bytes(pe), "tarn_device64.dll is a Windows DLL (x86-64)"),
                     ("libtarn_device.so", elf32, "is a Linux shared library (32-bit)"),
                     ("text.so", b"not a library", "cannot be loaded"),
                     ("missing.so", None, "not found")]
            for name, content, message in cases:
                path = pathlib.Path(work, name)
                if content is not None:
                    path.write_bytes(content)
                with self.subTest(name), self.assertRaises(OSError) as caught:
                    Library(path)
                self.assertIn(str(path), str(caught.exception))
                self.assertIn(message, str(caught.exception))
            # A library that is not found says how to point at it.
            for hint in ["Library()", "LD_LIBRARY_PATH", "install the wheel"]:
                self.assertIn(hint, str(caught.exception))

    def test_a_replaced_callback_is_released_and_the_current_one_kept(self):
        def make(tag):
            def callback(text):
                return tag, text
            return callback

        first = make(1)
        gone = weakref.ref(first)
        self.lib.set_console_write(first)
        del first
        gc.collect()
        self.assertIsNotNone(gone(), "the registered callback was freed")
        for tag in range(1000):
            self.lib.set_console_write(make(tag))
        gc.collect()
        self.assertIsNone(gone(), "a replaced callback is kept for ever")
        self.lib.set_console_write(None)
        self.assertIsNone(Library().console_callback)


@unittest.skipUnless(os.environ.get("TARN_TEST_SERIAL"), "no simulated device (TARN_TEST_SERIAL)")
class OnTheSimulatedDevice(unittest.TestCase):
    def setUp(self):
        self.lib = Library()
        serial = os.environ["TARN_TEST_SERIAL"]
        self.device = next(d for d in self.lib.list_devices() if d.serial == serial)
        self.work = tempfile.TemporaryDirectory()
        self.addCleanup(self.work.cleanup)
        self.package = pathlib.Path(self.work.name, "hello.zip")
        self.lib.create_package(self.package, os.environ["TARN_TEST_APP"])

    def test_install_launch_console_kill_in_a_link(self):
        self.assertEqual(self.device.description, "Qivra USB Debug")
        self.assertTrue(os.path.exists(self.device.port), self.device.port)
        self.assertIn(f"port={self.device.port!r}", repr(self.device))
        with self.lib.link(self.device) as link:
            self.assertTrue(1 <= link.slot <= tarn_device.MAX_DEVICES)
            link.install(self.package, "hello")
            console = link.console(timeout=5)
            link.launch("hello", keep_link=True)
            texts = []
            for text in console:
                texts.append(text)
                if "Hello, tarn!" in text:
                    break
            console.close()
            self.assertIn("Hello, tarn!\n", texts)
            self.assertTrue(all(isinstance(text, str) for text in texts))
            link.kill()
            link.uninstall("hello")
        with self.assertRaises(TarnDeviceError) as caught:
            self.lib.disconnect()
        self.assertIs(caught.exception.result, Result.NOT_CONNECTED)

    def test_a_callback_outlives_the_library_object_that_registered_it(self):
        # Neither the Library nor the function is kept by the caller; console output must still
        # reach it (a freed ctypes thunk would crash the process on the next message).
        greeted = threading.Event()
        tarn_device.Library().set_console_write(
            lambda text: greeted.set() if b"Hello, tarn!" in text else None)
        gc.collect()
        lib = Library()
        with lib.link(self.device):
            lib.install(self.package, "hello")
            del lib
            gc.collect()
            self.lib.launch("hello", keep_link=True)
            self.assertTrue(greeted.wait(10))
            self.lib.kill()
            self.lib.set_console_write(None)

    def test_a_callback_replaced_inside_itself_is_kept_until_a_replacement_outside(self):
        seen = []
        greeted = threading.Event()

        def second(text):
            seen.append(text)
            if b"Hello, tarn!" in text:
                greeted.set()

        def first(text):
            seen.append(text)
            self.lib.set_console_write(second)  # the running callback replaces itself

        gone = weakref.ref(first)
        self.lib.set_console_write(first)
        del first
        with self.lib.link(self.device):
            self.lib.install(self.package, "hello")
            self.lib.launch("hello", keep_link=True)
            self.assertTrue(greeted.wait(10), seen)
            gc.collect()
            self.assertIsNotNone(gone(), "the callback was released while it ran")
            self.lib.kill()
            self.lib.set_console_write(None)
        gc.collect()
        self.assertIsNone(gone())

    def test_a_request_answered_in_time_leaves_the_link_open(self):
        with self.lib.link(self.device) as link:
            link.install(self.package, "hello", timeout=10)
            link.launch("hello", keep_link=True, timeout=10)
            link.kill(timeout=0.5)
            time.sleep(1)  # past the limit: its timer must not close the link after all
            link.uninstall("hello", timeout=10)

    def test_a_second_connect_is_refused_and_a_closed_link_leaves_quietly(self):
        with self.lib.link(self.device) as link:
            with self.assertRaises(TarnDeviceError) as caught:
                self.lib.connect(self.device)
            self.assertIs(caught.exception.result, Result.ALREADY_CONNECTED)
            link.install(self.package, "hello")
            link.launch("hello")  # without keep_link the library closes the link
        self.lib.connect(self.device)
        self.lib.kill()
        self.lib.disconnect()


@unittest.skipUnless(os.environ.get("TARN_TEST_DEVSIM") and os.environ.get("TARN_TEST_APP"),
                     "no tarn-devsim to simulate a slow device (TARN_TEST_DEVSIM)")
class OnASlowDevice(unittest.TestCase):
    """A second simulated device in the same tree, whose answer to an install takes 1.5 s."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        log = pathlib.Path(cls.work.name, "slow.log")
        with log.open("w") as out:
            cls.sim = subprocess.Popen(
                [os.environ["TARN_TEST_DEVSIM"], "--sysfs-tree", os.environ["TARN_DEVICE_ROOT"],
                 "--device-number", "2", "--serial", "SLOWINSTALL", "--delay", "install=1500"],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while "tarn-devsim: ready" not in log.read_text():
            if cls.sim.poll() is not None or time.monotonic() > deadline:
                cls.tearDownClass()
                raise RuntimeError(f"the slow device did not start:\n{log.read_text()}")
            time.sleep(0.05)
        cls.lib = Library()
        cls.device = next(d for d in cls.lib.list_devices() if d.serial == "SLOWINSTALL")
        cls.package = pathlib.Path(cls.work.name, "hello.zip")
        cls.lib.create_package(cls.package, os.environ["TARN_TEST_APP"])

    @classmethod
    def tearDownClass(cls):
        cls.sim.terminate()
        cls.sim.wait()
        cls.work.cleanup()

    def test_a_request_past_its_timeout_closes_the_link_and_says_the_time_ran_out(self):
        with self.lib.link(self.device) as link:
            with self.assertRaises(RequestTimeoutError) as caught:
                link.install(self.package, "hello", timeout=0.3)
            error = caught.exception
            self.assertIsInstance(error, TimeoutError)
            self.assertEqual((error.result, error.timeout), (Result.LINK_LOST, 0.3))
            self.assertIn("install: no answer within 0.3 s", str(error))
            with self.assertRaises(TarnDeviceError) as closed:
                link.kill()
            self.assertIs(closed.exception.result, Result.NOT_CONNECTED)
        with self.lib.link(self.device) as link:  # a new link, and an answer within its limit
            link.install(self.package, "hello", timeout=30)


class Typing(unittest.TestCase):
    """What a type checker makes of a host's code: console items are str, or bytes with
    encoding=None, never a union that needs narrowing."""

    HOST = """import tarn_device
lib = tarn_device.Library()
text: str = next(lib.console(timeout=1)).rstrip("\\n")
raw: bytes = next(lib.console(1, encoding=None)).rstrip(b"\\n")
with lib.link(lib.list_devices()[0]) as link:
    for line in link.console(timeout=1):
        line.upper()
    for data in link.console(1, None):
        data.hex()
wrong: str = next(lib.console(encoding=None))
"""

    def test_console_items_are_typed_by_encoding(self):
        try:
            from mypy import api  # pylint: disable=import-outside-toplevel
        except ImportError:
            self.skipTest("mypy is not installed for this interpreter")
        with tempfile.TemporaryDirectory() as work:
            path = pathlib.Path(work, "host.py")
            path.write_text(self.HOST)
            out, _, status = api.run(["--strict", "--follow-imports=silent", "--no-incremental",
                                      "--python-executable", sys.executable, str(path)])
        errors = [line for line in out.splitlines() if ": error:" in line]
        self.assertEqual(len(errors), 1, out)
        self.assertIn("host.py:10: error: Incompatible types in assignment", errors[0])
        self.assertEqual(status, 1)


if __name__ == "__main__":
    unittest.main()
