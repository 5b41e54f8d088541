#!/usr/bin/env bash
# wine_devsim.sh BITS TARN_EXE HOST_EXAMPLE_EXE DLL DEVSIM EXAMPLES: tarn.exe and the C host
# example under Wine, against a simulated device registered as a USB device with a COM port in
# the test prefix. DEVSIM is the native simulator (the linux preset builds it); without it the
# test is skipped (77).
set -euo pipefail
bits=$1 tarn=$2 example=$3 dll=$4 devsim=$5 examples=$6
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
scripts=$root/scripts
if [ ! -x "$devsim" ]; then
    echo "no native tarn-devsim at $devsim (build the linux preset first); skipped"
    exit 77
fi
source "$here/../support/sim.sh"
work=$(mktemp -d)
trap 'stop_sim; rm -rf "$work"' EXIT
serial=CLIW$bits
port=COM$((40 + bits / 32))
start_sim "$work/sim.log" --register-wine "${TARN_WINEPREFIX:-$root/build/wineprefix}" \
    --serial "$serial" --com-port "$port"
w() { "$scripts/wine-run.sh" "$tarn" -s "$serial" "$@"; }

expect_run 0 "Hello, tarn!" w run "$examples/hello-app" hello --seconds 1
grep -qxF "stopped hello" <<<"$out" || { echo "no kill"; exit 1; }
grep -qF "sent [" <<<"$out" || { echo "no install progress"; exit 1; }
expect_run 1 "cannot open package (0x80010002): the package file cannot be read" \
    w install "$work/missing.zip" hello
expect_run 5 "no listed device has the serial \"NOPE\"" "$scripts/wine-run.sh" "$tarn" -s NOPE kill
other=$((96 - bits))
expect_run 6 "a $other-bit host gets Windows error 193" w doctor --dll "$dll" --host-bits "$other"
expect_run 0 "the link to \\\\.\\$port opens" w doctor --dll "$dll"

# The C host example: LoadLibraryA of the DLL beside it, then the nine exports.
cp "$example" "$dll" "$work/"
cd "$work"
expect_run 0 "kill: 0x00000000" "$scripts/wine-run.sh" "./$(basename "$example")" \
    "$examples/hello-app" hello "$serial"
grep -qxF "Hello, tarn!" <<<"$out" || { echo "no console output from the example"; exit 1; }
