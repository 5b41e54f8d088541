#!/usr/bin/env bash
# The console callback closing (or closing and reopening) the link under a console flood while
# the host's thread keeps making requests, for SECONDS (default 60) in each mode: natively through
# the e2e test, and with each DLL under Wine. Every request must end.
# Usage: scripts/soak-link.sh [SECONDS]. Builds the linux, win64 and win32 presets first.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
seconds=${1:-60}
for preset in linux win64 win32; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -- -j4 >/dev/null
done
echo "== native"
TARN_SOAK_SECONDS=$seconds build/linux/bin/link_e2e_tests --gtest_filter='*CallbackCloses*'
for arch in win64 win32; do
    echo "== $arch DLL under Wine"
    bits=${arch#win}
    tests/faults/wine-callback-soak.sh "build/$arch/bin/callback_soak.exe" \
        "build/$arch/native-devsim/bin/tarn-devsim" "SOAK$bits" "COM4$((bits / 32 + 4))" \
        "$root/build/$arch/tests/faults/soak-script" "$seconds"
done
