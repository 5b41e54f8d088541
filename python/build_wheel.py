"""Builds the binding's wheel for one platform with the library inside, offline.

    python3 python/build_wheel.py PLATFORM LIBRARY OUT_DIR

PLATFORM is linux_x86_64 (LIBRARY: libtarn_device.so), win_amd64 (tarn_device64.dll) or win32
(tarn_device32.dll). The wheel carries the binding, the library (in the package's folder, where
Library() looks first), LICENSE and THIRD-PARTY-NOTICES; `pip install FILE.whl` installs it with
no index. The Linux wheel's tag is manylinux_2_N_x86_64, glibc 2.N being the newest version the
library needs (the rule of the manylinux policies), so pip installs it only where it loads; a
library that needs anything of the machine but glibc is refused. Any CPython 3.9 or newer runs
this: the build is build_backend.py's, of the standard library alone. Prints the wheel's path.
"""
import pathlib
import struct
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
import build_backend  # noqa: E402  (beside this file)

# The file name inside the package and what the library's header must say.
PLATFORMS = {
    "linux_x86_64": ("libtarn_device.so", b"\x7fELF\x02"),
    "win_amd64": ("tarn_device64.dll", 0x8664),
    "win32": ("tarn_device32.dll", 0x14C),
}
SHT_GNU_VERNEED = 0x6FFFFFFE


def matches(head: bytes, want: object) -> bool:
    """Whether the library is of the platform's kind and width (ELF class, or PE Machine)."""
    if isinstance(want, bytes):
        return head.startswith(want)
    offset = int.from_bytes(head[60:64], "little") if head[:2] == b"MZ" else len(head)
    return (head[offset:offset + 4] == b"PE\0\0"
            and int.from_bytes(head[offset + 4:offset + 6], "little") == want)


def version_needs(elf: bytes) -> "list[tuple[str, str]]":
    """(library, version) for each symbol version a 64-bit little-endian ELF file needs: its
    .gnu.version_r section."""
    shoff, = struct.unpack_from("<Q", elf, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", elf, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", elf, shoff + i * shentsize) for i in range(shnum)]
    needs = []
    for _, kind, _, _, entry, _, link, count, _, _ in sections:
        if kind != SHT_GNU_VERNEED:
            continue
        strings = sections[link][4]
        for _ in range(count):
            _, aux_count, file, aux, following = struct.unpack_from("<HHIII", elf, entry)
            at = entry + aux
            for _ in range(aux_count):
                _, _, _, name, aux_following = struct.unpack_from("<IHHII", elf, at)
                needs.append((c_string(elf, strings + file), c_string(elf, strings + name)))
                at += aux_following
            entry += following
    return needs


def c_string(data: bytes, start: int) -> str:
    return data[start:data.index(b"\0", start)].decode()


def glibc_version(version: str) -> "tuple[int, int] | None":
    """(2, N) for GLIBC_2.N or GLIBC_2.N.M, None for any other version name."""
    parts = version[len("GLIBC_"):].split(".") if version.startswith("GLIBC_") else []
    if len(parts) < 2 or not all(part.isdigit() for part in parts):
        return None
    return int(parts[0]), int(parts[1])


def manylinux_tag(elf: bytes) -> str:
    """manylinux_2_N_x86_64 for the newest GLIBC_2.N the library needs; ValueError when it needs
    a version glibc does not give (libstdc++'s GLIBCXX_, libgcc's GCC_, zlib's...)."""
    newest = (2, 5)  # manylinux1's, the oldest tag there is
    for library, needed in version_needs(elf):
        found = glibc_version(needed)
        if found is None:
            raise ValueError(f"it needs {needed} of {library}, which is not glibc's")
        newest = max(newest, found)
    return f"manylinux_{newest[0]}_{newest[1]}_x86_64"


def main(argv: "list[str]") -> int:
    if len(argv) != 4 or argv[1] not in PLATFORMS:
        print(__doc__, file=sys.stderr)
        return 2
    platform, library, out = argv[1], pathlib.Path(argv[2]), pathlib.Path(argv[3]).resolve()
    name, want = PLATFORMS[platform]
    data = library.read_bytes()
    if not matches(data[:4096], want):
        print(f"build_wheel.py: {library} is not the {platform} library", file=sys.stderr)
        return 1
    tag = platform
    if platform == "linux_x86_64":
        try:
            tag = manylinux_tag(data)
        except ValueError as error:
            print(f"build_wheel.py: {library} cannot go into a manylinux wheel: {error}",
                  file=sys.stderr)
            return 1
    out.mkdir(parents=True, exist_ok=True)
    made = build_backend.write_wheel(
        str(out), tag, extra=[(f"{build_backend.NAME}/{name}", data)],
        documents=[ROOT / "LICENSE", ROOT / "THIRD-PARTY-NOTICES"])
    print(out / made)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
