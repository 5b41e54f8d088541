#!/usr/bin/env bash
# Package builder throughput, side by side in one run: the library with every core and with one
# worker (TARN_PACK_THREADS=1), natively and both DLLs under Wine; 7-Zip's zip writer at -mx=5
# with all threads; Info-ZIP zip -6; Python's zipfile at level 6; and the limit: the same files
# raw-deflated at level 6 with zlib's crc32 and no archive, on one thread (pack_limit, native and
# cross-built under Wine), and the files' open, read and close alone with one thread and with all
# (file_calls). Then the native packer's peak memory on both trees, on a tree of 65,535 entries
# and on a tree of one 1 GiB file, and a tree of three large files (a 1 GiB log, 384 MiB of code,
# 256 MiB random; LARGE_MIB=LOG,CODE,RANDOM makes them smaller) natively against pigz -6 of the
# same files, round by round, with the cores each used ((user + sys) / wall).
# Usage: scripts/bench-package.sh [--no-wine]. REPS (default 3) runs per figure, best kept.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
wine=1
[ "${1:-}" = "--no-wine" ] && wine=0
reps=${REPS:-3}
presets=(linux)
[ $wine = 1 ] && presets+=(win64 win32)
for preset in "${presets[@]}"; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" --target bench_pack pack_limit file_calls >/dev/null
done
corpus=$root/build/bench-corpus
python3 bench/package/make_corpus.py "$corpus"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
# best SECONDS-PRINTING-COMMAND...: runs it $reps times, prints the smallest first field.
best() {
    local b="" t
    for _ in $(seq "$reps"); do
        t=$("$@" | awk 'END{print $1}')
        b=$(awk -v a="$t" -v b="$b" 'BEGIN{print (b=="" || a<b) ? a : b}')
    done
    echo "$b"
}
timed() { local s e; s=$(now); "$@" >/dev/null; e=$(now); awk -v s="$s" -v e="$e" 'BEGIN{print e-s}'; }
zip6() { rm -f "$work/zip.zip"; (cd "$1" && zip -r -6 -q "$work/zip.zip" .); }
sevenzip() { rm -f "$work/7z.zip"; (cd "$1" && 7z a -tzip -mx=5 -mmt=on "$work/7z.zip" . >/dev/null); }
pyzip6() {
    python3 - "$1" "$work/py.zip" <<'PY'
import os, sys, zipfile
src, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
    for d, dirs, files in os.walk(src):
        for n in dirs + files:
            p = os.path.join(d, n)
            z.write(p, os.path.relpath(p, src))
PY
}
lib() { "$@" | awk '{print $1}'; }
one() { TARN_PACK_THREADS=1 "$@"; }
peak_kb() { { /usr/bin/time -f '%M' "$@" >/dev/null; } 2>&1 | tail -1; }
winpath() { echo "Z:$1"; }

echo "machine: $(nproc) cores; $(date -u +%Y-%m-%dT%H:%MZ)"
printf '%-7s %-34s %9s %9s %9s %12s\n' tree packer seconds MB/s x_limit archive_B
for tree in mixed small; do
    src=$corpus/$tree
    mb=$(du -sb --apparent-size "$src" | awk '{printf "%.1f", $1/1048576}')
    limit=$(best build/linux/bin/pack_limit "$src")
    row() { # name seconds archive-bytes [limit]
        awk -v n="$1" -v s="$2" -v a="$3" -v l="${4:-$limit}" -v mb="$mb" -v t="$tree" \
            'BEGIN{printf "%-7s %-34s %9.3f %9.1f %9.3f %12s\n", t, n, s, mb/s, l/s, a}'
    }
    row "limit (native)" "$limit" "-"
    for threads in 1 "$(nproc)"; do
        row "open+read+close only ($threads thr)" "$(best lib build/linux/bin/file_calls "$src" "$threads")" "-"
    done
    s=$(best lib build/linux/bin/bench_pack "$work/lib.zip" "$src")
    row "tarn_device (linux .so)" "$s" "$(stat -c %s "$work/lib.zip")"
    s=$(best lib one build/linux/bin/bench_pack "$work/one.zip" "$src")
    row "tarn_device (linux .so, 1 worker)" "$s" "$(stat -c %s "$work/one.zip")"
    cmp -s "$work/lib.zip" "$work/one.zip" || echo "$tree: the packages of all workers and of 1 differ"
    rss=$(peak_kb build/linux/bin/bench_pack "$work/lib.zip" "$src")
    s=$(best timed sevenzip "$src")
    row "7z a -tzip -mx=5 -mmt=on" "$s" "$(stat -c %s "$work/7z.zip")"
    s=$(best timed zip6 "$src")
    row "zip -r -6" "$s" "$(stat -c %s "$work/zip.zip")"
    s=$(best timed pyzip6 "$src")
    row "python zipfile level 6" "$s" "$(stat -c %s "$work/py.zip")"
    if [ $wine = 1 ]; then
        for arch in win64 win32; do
            wl=$(best scripts/wine-run.sh build/$arch/bin/pack_limit.exe "$(winpath "$src")")
            row "limit ($arch, Wine)" "$wl" "-" "$wl"
            s=$(best lib scripts/wine-run.sh build/$arch/bin/bench_pack.exe \
                "$(winpath "$work/$arch.zip")" "$(winpath "$src")")
            row "tarn_device ($arch DLL, Wine)" "$s" "$(stat -c %s "$work/$arch.zip")" "$wl"
            s=$(best lib one scripts/wine-run.sh build/$arch/bin/bench_pack.exe \
                "$(winpath "$work/$arch-one.zip")" "$(winpath "$src")")
            row "tarn_device ($arch DLL, Wine, 1 worker)" "$s" "$(stat -c %s "$work/$arch-one.zip")" "$wl"
            # What the files' open, read and close alone take, with one thread and with all:
            # under Wine these calls go to one server and barely overlap.
            for threads in 1 "$(nproc)"; do
                s=$(best lib scripts/wine-run.sh build/$arch/bin/file_calls.exe "$(winpath "$src")" \
                    "$threads")
                row "open+read+close only ($arch, $threads thr)" "$s" "-" "$wl"
            done
            cmp -s "$work/$arch.zip" "$work/$arch-one.zip" ||
                echo "$tree: the $arch DLL's packages of all workers and of 1 differ"
        done
    fi
    echo "$tree: $mb MB of sources; peak RSS of the native packer (all cores) ${rss} KB"
done
# Four copies of the mixed tree: their large files, thousands of entries apart, are compressed
# side by side, so the time grows with the work, not with the longest file.
for tree in mixed four; do
    s=$(best lib build/linux/bin/bench_pack "$work/$tree.zip" "$corpus/$tree")
    rss=$(peak_kb build/linux/bin/bench_pack "$work/$tree.zip" "$corpus/$tree")
    echo "$tree: $s s with all cores; peak RSS ${rss} KB"
done
# The most entries a package holds: the central records are kept until the end, each with its
# name at its own length.
for threads in 1 "$(nproc)"; do
    rss=$(TARN_PACK_THREADS=$threads peak_kb build/linux/bin/bench_pack "$work/most.zip" "$corpus/most")
    echo "most: 65,535 entries, $threads workers; peak RSS of the native packer ${rss} KB"
done
# One file of 1 GiB (incompressible) is read piece by piece, never held.
huge=$corpus/huge
if [ ! -f "$huge/one.bin" ]; then
    mkdir -p "$huge"
    head -c 1073741824 /dev/urandom >"$huge/one.bin.part" && mv "$huge/one.bin.part" "$huge/one.bin"
fi
start=$(now)
rss=$(peak_kb build/linux/bin/bench_pack "$work/huge.zip" "$huge")
echo "huge: 1024 MB in one file, $(awk -v s="$start" -v e="$(now)" 'BEGIN{printf "%.1f", e-s}') s; peak RSS of the native packer (all cores) ${rss} KB"
# Three large files, each far larger than the memory budget, packed natively against pigz -6 of
# the same files in the same round (pigz is skipped when missing): their pieces keep every core
# busy. Figures per round: wall seconds, cores used, peak RSS.
large=$corpus/large
measure() { { /usr/bin/time -f '%e %U %S %M' "$@" >/dev/null; } 2>&1 | tail -1; }
cores() { awk -v w="$1" -v u="$2" -v s="$3" 'BEGIN{printf "%.1f", (u+s)/w}'; }
echo "large: $(du -sb --apparent-size "$large" | awk '{printf "%.0f", $1/1048576}') MB in three files"
for round in $(seq "$reps"); do
    read -r wall user sys rss < <(measure build/linux/bin/bench_pack "$work/large.zip" "$large")
    line="large round $round: tarn_device $wall s, $(cores "$wall" "$user" "$sys") cores, ${rss} KB"
    if command -v pigz >/dev/null; then
        read -r pwall puser psys prss < <(measure sh -c 'out=$1; shift; pigz -6 -c "$@" >"$out"' \
            sh "$work/large.gz" "$large"/*)
        line+="; pigz -6 $pwall s, $(cores "$pwall" "$puser" "$psys") cores, ${prss} KB;"
        line+=" ratio $(awk -v a="$wall" -v b="$pwall" 'BEGIN{printf "%.2f", a/b}')"
    fi
    echo "$line"
done
echo "large: package $(stat -c %s "$work/large.zip") B"
