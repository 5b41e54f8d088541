#!/usr/bin/env bash
# The link under stress, natively and with each DLL under Wine:
#  1. the console callback closing (or closing and reopening at once) the link under a console
#     flood while the host's thread keeps making requests, for SECONDS (default 60) in each mode;
#     every request must end with its own answer or the link's loss;
#  2. tests/faults/link-steps.sh: kills answered at their header and a second host's connect (under
#     Wine), then installs while the simulator is frozen (SIGSTOP, 7 s) in the middle of one every
#     100 installs: each gets its own answer, none waits past the freeze plus 10 s, the
#     simulator's memory stays flat. 200 installs of 1 MiB; with --long 1,000 of 16 MiB with a
#     busy loop per processor meanwhile; the native host's memory is printed too.
# Usage: scripts/soak-link.sh [--long] [SECONDS]. Builds the linux, win64 and win32 presets first.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
installs=200 mib=1 busy=0
if [ "${1:-}" = --long ]; then
    installs=1000 mib=16 busy=$(nproc)
    shift
fi
seconds=${1:-60}
for preset in linux win64 win32; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -- -j4 >/dev/null
done
echo "== native"
TARN_SOAK_SECONDS=$seconds build/linux/bin/link_e2e_tests --gtest_filter='*CallbackCloses*'
tests/faults/link-steps.sh build/linux/bin/link_steps build/linux/bin/tarn-devsim SOAKN native \
    "$root/build/linux/soak-steps" "$installs" "$mib" "$busy"
for arch in win64 win32; do
    echo "== $arch DLL under Wine"
    bits=${arch#win}
    devsim=build/$arch/native-devsim/bin/tarn-devsim
    tests/faults/wine-callback-soak.sh "build/$arch/bin/callback_soak.exe" "$devsim" \
        "SOAK$bits" "COM4$((bits / 32 + 4))" "$root/build/$arch/tests/faults/soak-script" "$seconds"
    tests/faults/link-steps.sh "build/$arch/bin/link_steps.exe" "$devsim" "SOAKS$bits" \
        "COM4$((bits / 32 + 6))" "$root/build/$arch/soak-steps" "$installs" "$mib" "$busy"
done
