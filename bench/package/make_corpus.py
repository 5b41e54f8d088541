#!/usr/bin/env python3
"""make_corpus.py DIR: writes the package benchmark's two trees, deterministically.
DIR/mixed (about 200 MB): many small text files, some binary files (incompressible and
structured), a few files of tens of MB, empty files and empty folders.
DIR/small: 20,000 small files of 200 bytes to 6 KB in 200 folders.
DIR/four: four copies of DIR/mixed (hard links), whose large files lie thousands of entries
apart.
DIR/most: the most entries a package holds, 65,535 (the root's included), of a few bytes each."""
import os
import random
import struct
import sys

WORDS = ("packet device folder launch serial buffer window thread console install kernel "
         "return value struct static inline const unsigned error result header stream "
         "the of and to in is for on with as by at from this that be are it").split()


def text_source(rnd, size):
    out, length = [], 0
    while length < size:
        line = " ".join(rnd.choice(WORDS) for _ in range(rnd.randint(4, 14)))
        line = "%6d: %s;\n" % (rnd.randint(0, 999999), line)
        out.append(line)
        length += len(line)
    return "".join(out).encode()[:size]


def structured_binary(rnd, size):
    # Records with counters and a few random fields: compresses, but not like text.
    rows = []
    for i in range(size // 16 + 1):
        rows.append(struct.pack("<IIHHI", i, i * 7 & 0xFFFF, rnd.randint(0, 3), 0xBEEF,
                                rnd.getrandbits(12)))
    return b"".join(rows)[:size]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def slice_of(pool, rnd, size):
    # Slices at random offsets of a pool bigger than deflate's window look fresh to it.
    out = []
    while size > 0:
        n = min(size, rnd.randint(40000, 200000))
        start = rnd.randint(0, len(pool) - n)
        out.append(pool[start:start + n])
        size -= n
    return b"".join(out)


def make_mixed(root, rnd, pool):
    for i in range(6000):  # ~48 MB of source-like text
        write(os.path.join(root, "src", "m%02d" % (i % 60), "file%04d.c" % i),
              slice_of(pool, rnd, rnd.randint(500, 15000)))
    for i in range(12):  # 24 MB incompressible
        write(os.path.join(root, "assets", "blob%02d.bin" % i), rnd.randbytes(2 << 20))
    for i in range(8):  # 24 MB structured
        write(os.path.join(root, "data", "table%d.dat" % i), structured_binary(rnd, 3 << 20))
    for i, mb in enumerate((40, 30, 30)):  # 100 MB of large logs
        write(os.path.join(root, "logs", "big%d.log" % i), slice_of(pool, rnd, mb << 20))
    for i in range(200):
        write(os.path.join(root, "empty", "e%03d" % i), b"")
        os.makedirs(os.path.join(root, "emptydirs", "d%03d" % i, "inner"), exist_ok=True)


def make_small(root, rnd, pool):
    for i in range(20000):
        write(os.path.join(root, "f%03d" % (i % 200), "s%05d.txt" % i),
              slice_of(pool, rnd, rnd.randint(200, 6000)))


def make_four(base):
    mixed = os.path.join(base, "mixed")
    for copy in range(1, 5):
        for folder, _, files in os.walk(mixed):
            target = os.path.join(base, "four", "copy%d" % copy, os.path.relpath(folder, mixed))
            os.makedirs(target, exist_ok=True)
            for name in files:
                os.link(os.path.join(folder, name), os.path.join(target, name))


def make_most(root):
    # 254 folders of 257 files, 2 files at the top and the root: 65,535 entries. Made beside and
    # moved in whole, as a corpus made before it has no such tree.
    if os.path.isdir(root):
        return
    part = root + ".part"
    for folder in range(254):
        for i in range(257):
            write(os.path.join(part, "dir%03d" % folder, "file%04d.txt" % i), b"%d\n" % i)
    for i in range(2):
        write(os.path.join(part, "top%d.txt" % i), b"t")
    os.rename(part, root)


def main():
    base = sys.argv[1]
    done = os.path.join(base, ".complete")
    if not os.path.exists(done):
        rnd = random.Random(20261222)
        pool = text_source(rnd, 8 << 20)
        make_mixed(os.path.join(base, "mixed"), rnd, pool)
        make_small(os.path.join(base, "small"), rnd, pool)
        make_four(base)
        open(done, "w").close()
    make_most(os.path.join(base, "most"))


if __name__ == "__main__":
    main()
