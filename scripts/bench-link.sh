#!/usr/bin/env bash
# Device link benchmarks, in one run:
#  1. bench_link, natively on a pty, the benchmark playing the device: upload against a raw write,
#     request round trip, console latency, console throughput against the pty's own ceiling, a
#     kill behind a console flood, an unplug, receiver CPU and install memory; bench_connect,
#     connect + disconnect with few and with 100,000 descriptors open in other processes.
#  2. console_bench through the shipped library against tarn-devsim --line-interval 0: natively
#     (the .so, in a mount namespace that shows the simulator; root) and with each DLL under Wine:
#     throughput of 64-byte lines, and a kill behind the flood; then the 3,000-line application
#     (lines of 60 bytes): when its last line arrives, and how long `tarn run --seconds 2` takes.
#  3. upload_bench with each DLL under Wine, on one COM port: the time of nuboDevInstall of a
#     16 MiB package (--quick: 4 MiB), of a plain synchronous WriteFile of the same bytes in the
#     same pieces (header, payload, 65535-byte pieces) and of the same writes on a port opened for
#     overlapped I/O as the library opens it, each until the device's answer, in interleaved rounds;
#     prints the median and range of each and of their speed ratios (goal for install against the
#     synchronous write: >= 0.95).
# Usage: scripts/bench-link.sh [--quick] [--no-wine]. Root for the native library part.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
quick=
wine=1
for arg in "$@"; do
    case "$arg" in
    --quick) quick=--quick ;;
    --no-wine) wine=0 ;;
    *) echo "usage: $0 [--quick] [--no-wine]" >&2; exit 2 ;;
    esac
done
presets=(linux)
[ $wine = 1 ] && presets+=(win64 win32)
for preset in "${presets[@]}"; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" --target console_bench tarn tarn_device -- -j4 >/dev/null
    if [ "$preset" != linux ]; then
        cmake --build --preset "$preset" --target upload_bench -- -j4 >/dev/null
    fi
done
cmake --build --preset linux --target bench_link bench_connect tarn-devsim -- -j4 >/dev/null
bin=build/linux/bin
work=$(mktemp -d)
# shellcheck source=tests/support/sim.sh
source tests/support/sim.sh
devsim=$bin/tarn-devsim
trap 'stop_sim; rm -rf "$work"' EXIT
# flood_sim OPTIONS...: a simulator streaming console lines back to back.
flood_sim() { start_sim "$work/sim.log" --line-interval 0 "$@"; }
# app DIR LINES WIDTH: an application whose console.txt holds LINES lines of WIDTH bytes.
app() {
    mkdir -p "$1"
    echo "bench" >"$1/manifest.txt"
    awk -v n="$2" -v w="$3" 'BEGIN { s = sprintf("%*s", w - 1, ""); gsub(/ /, "x", s);
        for (i = 0; i < n; i++) print s }' >"$1/console.txt"
}
flood_lines=$([ -n "$quick" ] && echo 20000 || echo 100000)
app "$work/flood" "$flood_lines" 64
app "$work/lines3000" 3000 60
# The upload's application: one file of random bytes, which deflate cannot shrink.
mkdir -p "$work/upload"
echo "bench" >"$work/upload/manifest.txt"
upload_mib=$([ -n "$quick" ] && echo 4 || echo 16)
head -c $((upload_mib << 20)) /dev/urandom >"$work/upload/blob.bin"
# run_seconds TARN...: wall seconds of `tarn run` of the 3,000-line application for 2 s.
run_seconds() {
    local start end
    start=$(date +%s.%N)
    "$@" run "$work/lines3000" lines3000 --seconds 2 >"$work/run.out" 2>&1 || true
    end=$(date +%s.%N)
    awk -v s="$start" -v e="$end" -v n="$(grep -cxE "x+" "$work/run.out")" \
        'BEGIN { printf "%.2f s, %d lines shown", e - s, n }'
}

echo "== bench_link (native, pty)"
"$bin/bench_link" $quick

echo
echo "== bench_connect (native, pty)"
"$bin/bench_connect" $quick

echo
echo "== console_bench and tarn run, native library"
if [ "$(id -u)" -eq 0 ]; then
    flood_sim --sysfs-tree "$work/tree" --serial BENCHN1
    scripts/sim-namespace.sh "$work/tree" "$bin/console_bench" "$work/flood" "$work/flood.zip"
    scripts/sim-namespace.sh "$work/tree" "$bin/console_bench" "$work/lines3000" "$work/l.zip" |
        head -1
    echo "tarn run --seconds 2 of 3000 lines: $(run_seconds "$bin/tarn" --root "$work/tree")"
    stop_sim
else
    echo "(skipped: needs root for the mount namespace)"
fi

if [ $wine = 1 ]; then
    prefix=${TARN_WINEPREFIX:-$root/build/wineprefix}
    for arch in win64 win32; do
        echo
        echo "== console_bench and tarn run, $arch DLL under Wine"
        flood_sim --register-wine "$prefix" --serial "BENCH${arch#win}" --com-port COM47
        scripts/wine-run.sh "build/$arch/bin/console_bench.exe" "Z:$work/flood" \
            "Z:$work/flood.zip" "BENCH${arch#win}" | tr -d '\r'
        scripts/wine-run.sh "build/$arch/bin/console_bench.exe" "Z:$work/lines3000" \
            "Z:$work/l.zip" "BENCH${arch#win}" | tr -d '\r' | head -1
        echo "tarn run --seconds 2 of 3000 lines: $(run_seconds scripts/wine-run.sh \
            "build/$arch/bin/tarn.exe" -s "BENCH${arch#win}")"
        stop_sim
        echo
        echo "== upload_bench, $arch DLL under Wine"
        start_sim "$work/sim.log" --register-wine "$prefix" --serial "UP${arch#win}" --com-port COM47
        scripts/wine-run.sh "build/$arch/bin/upload_bench.exe" "Z:$work/upload" "Z:$work/up.zip" \
            "UP${arch#win}" COM47 "$([ -n "$quick" ] && echo 5 || echo 9)" | tr -d '\r'
        stop_sim
    done
fi
