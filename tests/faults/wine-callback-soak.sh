#!/usr/bin/env bash
# wine-callback-soak.sh SOAK DEVSIM SERIAL COMPORT WORK SECONDS
# Runs SOAK (callback_soak.exe, under Wine) for SECONDS in each mode, disconnect and reconnect,
# against the native device simulator DEVSIM streaming console lines back to back, registered in
# the test prefix as SERIAL on COMPORT. A request that never ends fails the run at its time limit.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
scripts=$(cd "$here/../../scripts" && pwd)
soak=$1 devsim=$2 serial=$3 port=$4 work=$5 seconds=$6
source "$scripts/lib/wine-env.sh"
source "$here/../support/sim.sh"
wine_prefix_ready

rm -rf "$work"
mkdir -p "$work/app"
awk 'BEGIN { for (i = 0; i < 20000; i++) printf "%063d\n", i }' >"$work/app/console.txt"
link="$WINEPREFIX/dosdevices/$(printf '%s' "$port" | tr '[:upper:]' '[:lower:]')"
trap 'stop_sim; "$scripts/wine-unregister-device.sh" "$serial" "$port" >/dev/null 2>&1 || true' EXIT
"$scripts/wine-register-device.sh" "$serial" "Qivra USB Debug" "$port"

for mode in disconnect reconnect; do
    echo "=== the callback closes the link ($mode)"
    start_sim "$work/devsim.out" --line-interval 0
    ln -sfn "$sim_pty" "$link"
    timeout $((seconds + 60)) "$scripts/wine-run.sh" "$soak" "$serial" "Z:$work/app" \
        "Z:$work/flood.zip" "$seconds" "$mode"
    stop_sim
done
