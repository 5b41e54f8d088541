"""Builds the binding's wheel for one platform with the library inside, offline.

    python3 python/build_wheel.py PLATFORM LIBRARY OUT_DIR

PLATFORM is linux_x86_64 (LIBRARY: libtarn_device.so), win_amd64 (tarn_device64.dll) or win32
(tarn_device32.dll). The wheel carries the binding, the library (in the package's folder, where
Library() looks first), LICENSE and THIRD-PARTY-NOTICES; `pip install FILE.whl` installs it with
no index. The build calls the interpreter's own setuptools backend (Debian's python3-setuptools
and python3-wheel) directly, without pip, so nothing is downloaded. Prints the wheel's path.
"""
import pathlib
import shutil
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
# The file name inside the package and what the library's header must say.
PLATFORMS = {
    "linux_x86_64": ("libtarn_device.so", b"\x7fELF\x02"),
    "win_amd64": ("tarn_device64.dll", 0x8664),
    "win32": ("tarn_device32.dll", 0x14C),
}


def matches(library: pathlib.Path, want: object) -> bool:
    """Whether the library is of the platform's kind and width (ELF class, or PE Machine)."""
    head = library.read_bytes()[:4096]
    if isinstance(want, bytes):
        return head.startswith(want)
    offset = int.from_bytes(head[60:64], "little") if head[:2] == b"MZ" else len(head)
    return (head[offset:offset + 4] == b"PE\0\0"
            and int.from_bytes(head[offset + 4:offset + 6], "little") == want)


def main(argv: "list[str]") -> int:
    if len(argv) != 4 or argv[1] not in PLATFORMS:
        print(__doc__, file=sys.stderr)
        return 2
    platform, library, out = argv[1], pathlib.Path(argv[2]), pathlib.Path(argv[3]).resolve()
    name, want = PLATFORMS[platform]
    if not matches(library, want):
        print(f"build_wheel.py: {library} is not the {platform} library", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as work:
        stage = pathlib.Path(work, "python")
        shutil.copytree(HERE, stage, ignore=shutil.ignore_patterns(
            "tests", "build", "*.egg-info", "__pycache__", "build_wheel.py"))
        shutil.copy(library, stage / "tarn_device" / name)
        for document in ("LICENSE", "THIRD-PARTY-NOTICES"):
            shutil.copy(ROOT / document, stage / document)
        project = stage / "pyproject.toml"
        project.write_text(project.read_text().replace(
            "[tool.setuptools]\n",
            '[tool.setuptools]\nlicense-files = ["LICENSE", "THIRD-PARTY-NOTICES"]\n', 1))
        (stage / "setup.cfg").write_text(
            f"[bdist_wheel]\nplat_name = {platform}\npython_tag = py3\n")
        out.mkdir(parents=True, exist_ok=True)
        # The build backend itself, as pip would call it: no pip, no index, no isolation.
        build = subprocess.run([sys.executable, "-c",
                                "import sys; from setuptools import build_meta; "
                                "build_meta.build_wheel(sys.argv[1])", work],
                               cwd=stage, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               check=False)
        if build.returncode != 0:
            print(build.stdout.decode(errors="replace"), file=sys.stderr)
            print("build_wheel.py: the setuptools backend failed", file=sys.stderr)
            return 1
        built = list(pathlib.Path(work).glob(f"tarn_device-*-py3-none-{platform}.whl"))
        if len(built) != 1:
            print(f"build_wheel.py: pip made {[p.name for p in pathlib.Path(work).iterdir()]}",
                  file=sys.stderr)
            return 1
        target = out / built[0].name
        shutil.move(str(built[0]), target)
    print(target)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
