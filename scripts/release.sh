#!/usr/bin/env bash
# Makes the release archives: builds the presets linux, win64 and win32, then lets CPack pack
#   build/release/tarn_device-VERSION-linux-x86_64.tar.gz   the Linux install tree
#   build/release/tarn_device-VERSION-windows.zip           x64/ and x86/ side by side, one header
# each with a .sha256 file beside it (`sha256sum -c FILE.sha256` checks it).
# Usage: scripts/release.sh [-jN]   (build parallelism; default the processor count)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=${1:--j$(nproc)}
bash scripts/install-deps.sh
for preset in linux win64 win32; do
    echo "=== $preset: configure and build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -- "$jobs"
done
out=$root/build/release
mkdir -p "$out"
# The Windows configuration packs both widths (its own tree and the other one's).
for tree in linux win32; do
    cpack --config "build/$tree/CPackConfig.cmake" -B "$out"
done
rm -rf "$out/_CPack_Packages"
cd "$out"
ls -l tarn_device-*
cat ./*.sha256
