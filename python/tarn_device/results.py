"""The library's result codes with their meanings, and the exception that carries a failure."""
from __future__ import annotations

import enum


class Result(enum.IntEnum):
    """The library's own 32-bit results. Any other value a request returns is the device's."""

    OK = 0x00000000
    NOT_CONNECTED = 0x80010001
    OPEN_PACKAGE = 0x80010002
    EMPTY_PACKAGE = 0x80010004
    NO_DEVICE = 0x80010007
    CREATE_PACKAGE = 0x80010008
    ALREADY_CONNECTED = 0x80010009
    IN_CALLBACK = 0x8001000A
    TOO_LARGE = 0x8001000B
    LINK_LOST = 0xFFFFFFFF

    @property
    def c_name(self) -> str:
        """The name in tarn_device.h, e.g. NUBO_DEV_ERR_NO_DEVICE."""
        return "NUBO_DEV_OK" if self is Result.OK else f"NUBO_DEV_ERR_{self.name}"

    @property
    def meaning(self) -> str:
        """What the code means, as the README's table says it."""
        return _MEANINGS[self]


_MEANINGS = {
    Result.OK: "success",
    Result.NOT_CONNECTED: "no link is open",
    Result.OPEN_PACKAGE: "the package file cannot be read, or is 2 GiB or larger",
    Result.EMPTY_PACKAGE: "the source folder held no file to pack",
    Result.NO_DEVICE: "no listed device has that id, or its port cannot be opened",
    Result.CREATE_PACKAGE: "the package file cannot be written",
    Result.ALREADY_CONNECTED: "a link is already open",
    Result.IN_CALLBACK: "a request was made inside the console callback, whose thread alone "
    "reads the answer",
    Result.TOO_LARGE: "the application name and arguments do not fit one message (4 GiB)",
    Result.LINK_LOST: "the link dropped while a request waited (the device sent nothing for "
    "more than 5 s, or was unplugged)",
}


class TarnDeviceError(Exception):
    """A call that did not succeed: `code` is its 32-bit result, `result` the library's code
    (None when the device answered with a nonzero result of its own)."""

    def __init__(self, operation: str, code: int) -> None:
        self.operation = operation
        self.code = code
        try:
            self.result: Result | None = Result(code)
        except ValueError:
            self.result = None
        super().__init__(f"{operation}: {self.describe()}")

    def describe(self) -> str:
        """The code with its name and meaning, or "device result 0x…" for a device's own."""
        if self.result is None:
            return f"device result 0x{self.code:08X}"
        return f"{self.result.c_name} (0x{self.code:08X}): {self.result.meaning}"


class RequestTimeoutError(TarnDeviceError, TimeoutError):
    """A request given `timeout=` that had no answer in that time: the binding closed the link
    to end it (the library's request then returns NUBO_DEV_ERR_LINK_LOST, which is `code`).
    Connect again to go on."""

    def __init__(self, operation: str, timeout: float) -> None:
        self.timeout = timeout
        super().__init__(operation, Result.LINK_LOST)

    def describe(self) -> str:
        return (f"no answer within {self.timeout:g} s, so the link was closed to end the "
                f"request ({Result.LINK_LOST.c_name})")
