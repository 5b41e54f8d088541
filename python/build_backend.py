"""The binding's build backend (PEP 517), of the standard library alone.

pyproject.toml names it (backend-path), so any CPython 3.9 or newer with pip builds and installs
the binding offline, with nothing else installed: `python -m pip install --no-index ./python`.
pip calls build_wheel, which makes the pure wheel (py3-none-any, no library inside; the binding
then loads the one installed separately) and build_sdist. python/build_wheel.py calls
write_wheel for the platform wheels, the same files with one library inside.

The project's metadata lives here rather than in pyproject.toml's [project] table: Python 3.9 and
3.10 have no TOML reader.
"""
import base64
import hashlib
import io
import pathlib
import re
import tarfile
import zipfile
from typing import Sequence

HERE = pathlib.Path(__file__).resolve().parent
NAME = "tarn_device"
SUMMARY = "Python binding of tarn_device, the host library for USB development devices"
REQUIRES_PYTHON = ">=3.9"
CLASSIFIERS = ("Programming Language :: Python :: 3", "Typing :: Typed")
# Every member gets this time, so a wheel's bytes depend on its files alone.
FIXED_TIME = (1980, 1, 1, 0, 0, 0)


def version() -> str:
    """The package's __version__, read without importing it (that would load the library)."""
    text = (HERE / NAME / "__init__.py").read_text(encoding="utf-8")
    found = re.search(r'^__version__ = "([^"]+)"$', text, re.MULTILINE)
    if not found:
        raise RuntimeError(f"{NAME}/__init__.py sets no __version__")
    return found.group(1)


def metadata() -> bytes:
    """The core metadata (METADATA in a wheel, PKG-INFO in an sdist), the README its body."""
    lines = ["Metadata-Version: 2.1", f"Name: {NAME}", f"Version: {version()}",
             f"Summary: {SUMMARY}", "License: MIT", f"Requires-Python: {REQUIRES_PYTHON}"]
    lines += [f"Classifier: {classifier}" for classifier in CLASSIFIERS]
    lines += ["Description-Content-Type: text/markdown", "", ""]
    return "\n".join(lines).encode() + (HERE / "README.md").read_bytes()


def package_files() -> "list[tuple[str, bytes]]":
    """(name in the archive, contents) of the package's own files, the library left out."""
    package = HERE / NAME
    files = sorted(package.glob("*.py")) + [package / "py.typed"]
    return [(f"{NAME}/{path.name}", path.read_bytes()) for path in files]


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _add(archive: zipfile.ZipFile, name: str, data: bytes) -> None:
    member = zipfile.ZipInfo(name, FIXED_TIME)
    member.external_attr = 0o644 << 16
    archive.writestr(member, data, compress_type=zipfile.ZIP_DEFLATED)


def write_wheel(directory: str, platform: str = "any", extra: Sequence[tuple[str, bytes]] = (),
                documents: Sequence[pathlib.Path] = ()) -> str:
    """Writes the wheel for PLATFORM (a platform tag: any, manylinux_2_35_x86_64, win_amd64...)
    into DIRECTORY and returns its file name. EXTRA are more files of the package (a library);
    DOCUMENTS go into the wheel's .dist-info folder (licences). A wheel that carries a library is
    platlib (Root-Is-Purelib: false), the pure one purelib."""
    dist_info = f"{NAME}-{version()}.dist-info"
    tag = f"py3-none-{platform}"
    wheel = (f"Wheel-Version: 1.0\nGenerator: {NAME} build_backend\n"
             f"Root-Is-Purelib: {'true' if platform == 'any' else 'false'}\nTag: {tag}\n")
    files = package_files() + list(extra)
    files += [(f"{dist_info}/{path.name}", path.read_bytes()) for path in documents]
    files += [(f"{dist_info}/METADATA", metadata()), (f"{dist_info}/WHEEL", wheel.encode())]
    record = [_record_line(name, data) for name, data in files] + [f"{dist_info}/RECORD,,"]
    files.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode()))
    file_name = f"{NAME}-{version()}-{tag}.whl"
    with zipfile.ZipFile(pathlib.Path(directory, file_name), "w") as archive:
        for name, data in files:
            _add(archive, name, data)
    return file_name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None) -> str:
    """PEP 517: the pure wheel, which uses the library installed separately."""
    del config_settings, metadata_directory  # nothing to set; metadata is made with the wheel
    return write_wheel(wheel_directory)


def build_sdist(sdist_directory, config_settings=None) -> str:
    """PEP 517: the sources this backend builds a wheel from, and PKG-INFO."""
    del config_settings
    top = f"{NAME}-{version()}"
    files = [(name, (HERE / name).read_bytes())
             for name in ("pyproject.toml", "build_backend.py", "README.md")]
    files += package_files() + [("PKG-INFO", metadata())]
    file_name = f"{top}.tar.gz"
    with tarfile.open(pathlib.Path(sdist_directory, file_name), "w:gz") as archive:
        for name, data in files:
            member = tarfile.TarInfo(f"{top}/{name}")
            member.size, member.mode = len(data), 0o644
            archive.addfile(member, io.BytesIO(data))
    return file_name
