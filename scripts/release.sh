#!/usr/bin/env bash
# Makes the release archives and wheels: builds the presets linux, win64 and win32, then lets
# CPack pack
#   build/release/tarn_device-VERSION-linux-x86_64.tar.gz   the Linux install tree
#   build/release/tarn_device-VERSION-windows.zip           x64/ and x86/, each a whole install tree
# and makes the Python binding's wheels, each with the (stripped) library of the archives inside:
#   build/release/tarn_device-VERSION-py3-none-manylinux_2_N_x86_64.whl   libtarn_device.so (2.N:
#                                                       the newest glibc it needs)
#   build/release/tarn_device-VERSION-py3-none-win_amd64.whl      tarn_device64.dll
#   build/release/tarn_device-VERSION-py3-none-win32.whl          tarn_device32.dll
# each with a .sha256 file beside it (`sha256sum -c FILE.sha256` checks it). `pip install
# FILE.whl` installs a wheel offline.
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

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' build/linux/CPackConfig.cmake)
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
tar -xzf "$out/tarn_device-$version-linux-x86_64.tar.gz" -C "$unpacked"
unzip -q "$out/tarn_device-$version-windows.zip" -d "$unpacked"
linux_tree=$unpacked/tarn_device-$version-linux-x86_64
windows_tree=$unpacked/tarn_device-$version-windows
rm -f "$out"/tarn_device-*.whl "$out"/tarn_device-*.whl.sha256
for wheel in "linux_x86_64 $linux_tree/lib/libtarn_device.so.$version" \
    "win_amd64 $windows_tree/x64/bin/tarn_device64.dll" \
    "win32 $windows_tree/x86/bin/tarn_device32.dll"; do
    read -r platform library <<<"$wheel"
    made=$(/usr/bin/python3 python/build_wheel.py "$platform" "$library" "$out")
    (cd "$out" && sha256sum "$(basename "$made")" >"$(basename "$made").sha256")
done
cd "$out"
ls -l tarn_device-*
cat ./*.sha256
