#!/usr/bin/env bash
# The whole test run: installs what is missing, builds every preset and runs its tests (the
# Windows builds under Wine; the fuzz preset runs each fuzz target for a short while, see
# docs/reliability.md). Usage: scripts/test.sh [PRESET...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
# shellcheck source=scripts/lib/wine-env.sh
source scripts/lib/wine-env.sh
# shellcheck source=scripts/lib/run-lock.sh
source scripts/lib/run-lock.sh
run_alone "$root/scripts/test.sh" "$@"
bash scripts/install-deps.sh
# The Windows suites share one Wine prefix whose server stays up between tests; it goes when the
# run ends, whatever the result, so nothing of the run is left behind.
trap wine_prefix_stop EXIT
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(linux win64 win32 linux-asan linux-tsan fuzz)
jobs=$(nproc)
failed=()
# The Temp folders of the prefix: a Windows suite removes what its tests make there.
prefix_temp() {
    { find "$WINEPREFIX"/drive_c/users/*/Temp "$WINEPREFIX/drive_c/windows/temp" -mindepth 1 \
        2>/dev/null || true; } | LC_ALL=C sort
}
for preset in "${presets[@]}"; do
    echo "=== $preset: configure and build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -- -k 0
    echo "=== $preset: test"
    before=$(prefix_temp)
    ctest --preset "$preset" -j "$jobs" || failed+=("$preset")
    left=$(comm -13 <(printf '%s\n' "$before") <(prefix_temp))
    if [ -n "$left" ]; then
        printf '=== %s: its tests left in the Wine prefix:\n%s\n' "$preset" "$left"
        failed+=("$preset (files left in the prefix)")
    fi
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "FAILED presets: ${failed[*]}"
    exit 1
fi
echo "all presets passed: ${presets[*]}"
