#!/usr/bin/env bash
# The whole test run: installs what is missing, builds every preset and runs its tests (the
# Windows builds under Wine; the fuzz preset runs each fuzz target for a short while, see
# docs/reliability.md). Usage: scripts/test.sh [PRESET...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
# The Windows suites share one Wine prefix whose server stays up between tests; it goes when the
# run ends, whatever the result, so nothing of the run is left behind.
# shellcheck source=scripts/lib/wine-env.sh
source scripts/lib/wine-env.sh
trap wine_prefix_stop EXIT
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(linux win64 win32 linux-asan linux-tsan fuzz)
jobs=$(nproc)
failed=()
for preset in "${presets[@]}"; do
    echo "=== $preset: configure and build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -- -k 0
    echo "=== $preset: test"
    ctest --preset "$preset" -j "$jobs" || failed+=("$preset")
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "FAILED presets: ${failed[*]}"
    exit 1
fi
echo "all presets passed: ${presets[*]}"
