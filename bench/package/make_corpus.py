#!/usr/bin/env python3
"""make_corpus.py DIR: writes the package benchmark's two trees, deterministically.
DIR/mixed (about 200 MB): many small text files, some binary files (incompressible and
structured), a few files of tens of MB, empty files and empty folders.
DIR/small: 20,000 small files of 200 bytes to 6 KB in 200 folders.
DIR/four: four copies of DIR/mixed (hard links), whose large files lie thousands of entries
apart.
DIR/most: the most entries a package holds, 65,535 (the root's included), of a few bytes each.
DIR/large: three large files, a 1 GiB log, 384 MiB of code and 256 MiB of random bytes (sizes
in MiB may be given as LARGE_MIB=LOG,CODE,RANDOM), made once apart from the others."""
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


def log_lines(rnd, size):
    levels = ("INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR")
    out, length, stamp = [], 0, 0
    while length < size:
        stamp += rnd.randint(1, 5000)
        line = "2026-12-22T%02d:%02d:%02d.%06dZ %-5s [%s-%d] %s id=%d\n" % (
            stamp // 3600000000 % 24, stamp // 60000000 % 60, stamp // 1000000 % 60,
            stamp % 1000000, rnd.choice(levels), rnd.choice(WORDS), rnd.randint(0, 15),
            " ".join(rnd.choice(WORDS) for _ in range(rnd.randint(3, 12))),
            rnd.getrandbits(24))
        out.append(line)
        length += len(line)
    return "".join(out).encode()[:size]


def code_lines(rnd, size):
    out, length, depth = [], 0, 1
    while length < size:
        a, b = rnd.choice(WORDS), rnd.choice(WORDS)
        line = "    " * depth + rnd.choice((
            "if (%s_%d != %s) {" % (a, rnd.randint(0, 99), b),
            "%s = %s(%s, %d);" % (a, b, rnd.choice(WORDS), rnd.randint(0, 4096)),
            "return %s->%s;" % (a, b),
            "}",
            "// %s %s %s" % (a, b, rnd.choice(WORDS)),
        )) + "\n"
        depth = max(1, min(6, depth + (line.endswith("{\n") - line.strip().startswith("}"))))
        out.append(line)
        length += len(line)
    return "".join(out).encode()[:size]


def write_large(path, size, chunk):
    # Written a block at a time, so no file is held whole in memory.
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        while size > 0:
            block = chunk(min(size, 8 << 20))
            f.write(block)
            size -= len(block)


def make_large(root, rnd):
    log_mb, code_mb, random_mb = (int(n) for n in
                                  os.environ.get("LARGE_MIB", "1024,384,256").split(","))
    log_pool, code_pool = log_lines(rnd, 16 << 20), code_lines(rnd, 16 << 20)
    write_large(os.path.join(root, "app.log"), log_mb << 20,
                lambda n: slice_of(log_pool, rnd, n))
    write_large(os.path.join(root, "sources.c"), code_mb << 20,
                lambda n: slice_of(code_pool, rnd, n))
    write_large(os.path.join(root, "random.bin"), random_mb << 20, rnd.randbytes)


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
    large_done = os.path.join(base, ".complete-large")
    if not os.path.exists(large_done):
        make_large(os.path.join(base, "large"), random.Random(20270103))
        open(large_done, "w").close()


if __name__ == "__main__":
    main()
