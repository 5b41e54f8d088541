#!/usr/bin/env bash
# Package builder throughput, side by side in one run: the library (native, and both DLLs under
# Wine), Info-ZIP zip -6, Python's zipfile at level 6, and the limit: the same files raw-deflated
# at level 6 with zlib's crc32 and no archive (pack_limit, native and cross-built under Wine).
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
    cmake --build --preset "$preset" --target bench_pack pack_limit >/dev/null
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
winpath() { echo "Z:$1"; }

printf '%-7s %-28s %9s %9s %9s %12s\n' tree packer seconds MB/s x_limit archive_B
for tree in mixed small; do
    src=$corpus/$tree
    mb=$(du -sb --apparent-size "$src" | awk '{printf "%.1f", $1/1048576}')
    limit=$(best build/linux/bin/pack_limit "$src")
    row() { # name seconds archive-bytes [limit]
        awk -v n="$1" -v s="$2" -v a="$3" -v l="${4:-$limit}" -v mb="$mb" -v t="$tree" \
            'BEGIN{printf "%-7s %-28s %9.3f %9.1f %9.3f %12s\n", t, n, s, mb/s, l/s, a}'
    }
    row "limit (native)" "$limit" "-"
    s=$(best lib build/linux/bin/bench_pack "$work/lib.zip" "$src")
    row "tarn_device (linux .so)" "$s" "$(stat -c %s "$work/lib.zip")"
    rss=$( { /usr/bin/time -f '%M' build/linux/bin/bench_pack "$work/lib.zip" "$src" >/dev/null; } 2>&1 | tail -1)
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
        done
    fi
    echo "$tree: $mb MB of sources; peak RSS of the native packer ${rss} KB"
done
