#!/usr/bin/env bash
# The demo waits while a test run holds the Wine prefix: started beside one, it would stop the
# prefix's server under the run's Windows suites. This script, holding the prefix's run lock,
# stands in for the test run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
exec 9>"$prefix.test-run.lock"
flock -n 9
status=0
env -u TARN_TEST_RUN_LOCKED TARN_WINEPREFIX="$prefix" timeout 3 bash "$root/scripts/demo.sh" --native \
    >"$work/out" 2>&1 9>&- || status=$?
cat "$work/out"
[ "$status" = 124 ] || { echo "FAIL: the demo ended with $status instead of waiting"; exit 1; }
grep -qF "demo.sh: another run holds $prefix.test-run.lock; waiting until it ends" "$work/out" ||
    { echo "FAIL: the demo did not say what it waits for"; exit 1; }
! grep -q "^=== " "$work/out" || { echo "FAIL: the demo started while the lock was held"; exit 1; }
echo "ok: the demo waited for the run that holds the prefix"
