#!/usr/bin/env python3
"""Packs generated trees through the shipped library (a host program, run under Wine for the
DLLs) and checks each package with readers we did not write: Info-ZIP unzip, Python's zipfile,
bsdtar and 7z. Each entry's data is inflated with a raw inflater and compared with its source,
and the whole package is compared byte for byte with one built here from the format, in the
entry order the library chose (the listing order is the platform's)."""
import argparse
import os
import random
import shutil
import struct
import subprocess
import sys
import zipfile
import zlib

CHUNK = 16384
# Files of PIECED bytes or more are written as pieces of PIECE bytes, each primed with the
# DICTIONARY bytes before it.
PIECED = 4 << 20
PIECE = 1 << 20
DICTIONARY = 32768


def make_mixed_tree(src):
    rnd = random.Random(1234)
    files = {
        "readme.txt": b"".join(b"line %d of the readme\n" % i for i in range(3000)),
        ".hidden": b"hidden file\n",
        "empty.dat": b"",
        "b16384.bin": bytes(rnd.getrandbits(8) for _ in range(16384)),
        "b16385.bin": bytes(rnd.getrandbits(8) for _ in range(16385)),
        "big/noise.bin": bytes(rnd.getrandbits(8) for _ in range(300000)),
        "big/text.log": b"".join(b"%08d INFO something happened\n" % i for i in range(40000)),
        # Pieces: text across the first piece boundaries, noise across later ones, a short last.
        "big/pieces.bin": b"".join(b"%08d event %d\n" % (i, i % 977) for i in range(200000)) +
                          rnd.randbytes(2 << 20) + b"tail" * 3000,
        "deep/a/b/c/leaf.txt": b"leaf\n",
        "sub with spaces/x%sy#1.txt": b"odd name\n",
        "readonly.cfg": b"key=value\n",
    }
    for rel, data in files.items():
        path = os.path.join(src, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    os.chmod(os.path.join(src, "readonly.cfg"), 0o444)
    os.makedirs(os.path.join(src, "emptydir"))
    # A link back to an ancestor: its entry is written but the walk does not enter it again.
    os.symlink("..", os.path.join(src, "deep", "up"))
    folders = {"", "big", "deep", "deep/a", "deep/a/b", "deep/a/b/c", "sub with spaces",
               "emptydir", "deep/up"}
    return files, folders


def run_packer(args, package, src):
    host = lambda p: "Z:" + p if args.runner else p
    cmd = ([args.runner] if args.runner else []) + [args.packer, host(package), host(src)]
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    return out.stdout.decode().strip().splitlines()[-1]


def local_entries(data):
    """(offset, name, compressed data) of every local header, in file order."""
    entries, at = [], 0
    while data[at:at + 4] == b"PK\x03\x04":
        csize, = struct.unpack_from("<I", data, at + 18)
        nlen, = struct.unpack_from("<H", data, at + 26)
        name = data[at + 30:at + 30 + nlen].decode("latin-1")
        entries.append((at, name, data[at + 30 + nlen:at + 30 + nlen + csize]))
        at += 30 + nlen + csize
    return entries


def deflate_piece(data, at):
    """One piece: its own stream, primed with the bytes before it, ended with a sync flush (the
    last with a finish), so the pieces joined are one raw deflate stream."""
    end = min(at + PIECE, len(data))
    c = zlib.compressobj(-1, zlib.DEFLATED, -15, 8, 0, zdict=data[max(0, at - DICTIONARY):at])
    return c.compress(data[at:end]) + c.flush(zlib.Z_FINISH if end == len(data) else zlib.Z_SYNC_FLUSH)


def deflate_as_library(data):
    """Raw deflate fed in blocks of 16384 bytes, Z_FINISH from the first short block; pieces for a
    large file."""
    if len(data) >= PIECED:
        return b"".join(deflate_piece(data, at) for at in range(0, len(data), PIECE))
    c = zlib.compressobj(-1, zlib.DEFLATED, -15, 8, 0)
    out = []
    for i in range(0, len(data) + 1, CHUNK):
        block = data[i:i + CHUNK]
        out.append(c.compress(block) if len(block) == CHUNK else c.compress(block) + c.flush())
        if len(block) < CHUNK:
            break
    return b"".join(out)


def model_package(order, files):
    """The package built from the format for entries in the given order."""
    body, central = [], []
    at = 0
    for name in order:
        raw = name.encode("latin-1")
        if name.endswith("/"):
            method, crc, comp, size = 0, 0, b"", 0
        else:
            data = files[name[len("Application/"):]]
            method, crc, comp, size = 8, zlib.crc32(data), deflate_as_library(data), len(data)
        fields = struct.pack("<HHHHHIIIHH", 0, 0, method, 0, 0, crc, len(comp), size, len(raw), 0)
        body.append(b"PK\x03\x04" + fields + raw + comp)
        central.append(b"PK\x01\x02" + struct.pack("<H", 0) + fields +
                       struct.pack("<HHHII", 0, 0, 0, 0, at) + raw)
        at += 30 + len(raw) + len(comp)
    cd = b"".join(central)
    end = b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, len(order), len(order), len(cd), at, 0)
    return b"".join(body) + cd + end


def is_depth_first(order):
    """Every folder's entry comes before its contents, and its subtree is contiguous."""
    open_folders = []
    for name in order:
        parent = name.rstrip("/").rsplit("/", 1)[0] + "/" if "/" in name.rstrip("/") else ""
        while open_folders and open_folders[-1] != parent:
            open_folders.pop()
        if parent and not open_folders:
            return False
        if name.endswith("/"):
            open_folders.append(name)
    return True


def check(args, tag, src, files, folders):
    failures = []
    package = os.path.join(args.work, tag + ".zip")
    result = run_packer(args, package, src)
    if result != "0x00000000":
        return ["%s: nuboDevCreatePackage returned %s" % (tag, result)]
    expected = sorted(["Application/" + f for f in files] +
                      ["Application/" + (d + "/" if d else "") for d in folders])
    with open(package, "rb") as f:
        data = f.read()
    for cmd in (["unzip", "-tq", package], ["bsdtar", "-tf", package],
                ["7z", "t", "-bd", package]):
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode != 0:
            failures.append("%s: %s failed:\n%s" % (tag, cmd[0], r.stdout.decode(errors="replace")))
    with zipfile.ZipFile(package) as z:
        if z.testzip() is not None:
            failures.append("%s: zipfile.testzip found a bad entry" % tag)
        if sorted(z.namelist()) != expected:
            failures.append("%s: zipfile names %s, expected %s" % (tag, sorted(z.namelist()), expected))
        for info in z.infolist():
            rel = info.filename[len("Application/"):]
            if rel in files and (info.file_size != len(files[rel]) or z.read(info) != files[rel]):
                failures.append("%s: zipfile size or data of %s" % (tag, rel))
    order = []
    for _, name, comp in local_entries(data):
        order.append(name)
        rel = name[len("Application/"):]
        if rel in files and zlib.decompressobj(-15).decompress(comp) != files[rel]:
            failures.append("%s: raw inflate of %s differs from its source" % (tag, rel))
    if sorted(order) != expected or not is_depth_first(order):
        failures.append("%s: entry order %s" % (tag, order))
    elif data != model_package(order, files):
        failures.append("%s: package bytes differ from the format built here" % tag)
    return failures


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--packer", required=True)
    p.add_argument("--runner", default="")
    p.add_argument("--work", required=True)
    args = p.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    src = os.path.join(args.work, "mixed")
    os.makedirs(src)
    files, folders = make_mixed_tree(src)
    failures = check(args, "mixed", src, files, folders)
    for f in failures:
        print("FAIL", f)
    if not failures:
        print("all readers accept the package; data and bytes match")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
