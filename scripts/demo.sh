#!/usr/bin/env bash
# The main job: installs what is missing, builds the Linux library and both DLLs, registers one
# simulated USB device in the Wine prefix, and lists it through tarn_device64.dll and
# tarn_device32.dll. Usage: scripts/demo.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

for preset in linux win64 win32; do
    echo "=== build $preset"
    mkdir -p build
    log=build/demo-$preset.log
    if ! { cmake --preset "$preset" && cmake --build --preset "$preset" --target tarn_device list-devices; } >"$log" 2>&1; then
        tail -40 "$log"
        echo "demo: the $preset build failed (full log: $log)" >&2
        exit 1
    fi
done

serial=DEMO0001
echo "=== register a simulated \"Qivra USB Debug\" device, serial $serial, on COM9"
bash scripts/wine-register-device.sh "$serial" "Qivra USB Debug" COM9
trap 'bash scripts/wine-unregister-device.sh "$serial" >/dev/null' EXIT

seen=()
for bits in 64 32; do
    echo "=== list through tarn_device$bits.dll (Wine)"
    output=$(scripts/wine-run.sh "build/win$bits/bin/list-devices.exe" | tr -d '\r')
    printf '%s\n' "$output"
    if printf '%s\n' "$output" | grep -q " $serial\$"; then
        seen+=("tarn_device$bits.dll")
    fi
done
echo "=== list through libtarn_device.so (this machine's /sys)"
build/linux/bin/list-devices

if [ ${#seen[@]} -ne 2 ]; then
    echo "demo FAILED: the simulated device $serial was listed by ${seen[*]:-neither DLL}" >&2
    exit 1
fi
echo "demo OK: both tarn_device64.dll and tarn_device32.dll listed the simulated device $serial"
