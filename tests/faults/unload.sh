#!/usr/bin/env bash
# unload.sh native|wine PROBE LIBRARY DEVSIM SERIAL [COMPORT]
# Unloads the shipped library while its receiver runs (unload_probe): once after a first call with
# no link, once while linked to the simulated device with console output flowing. Natively the
# .so finds the device in the simulator's tree through TARN_DEVICE_ROOT; under Wine the device is
# registered in the test prefix on COMPORT.
set -euo pipefail
mode=$1 probe=$2 library=$3 devsim=$4 serial=$5 port=${6:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
scripts=$(cd "$here/../../scripts" && pwd)
source "$here/../support/sim.sh"
work=$(mktemp -d)
trap 'stop_sim; rm -rf "$work"' EXIT

mkdir -p "$work/app"
seq 5000 | sed 's/^/console line /' >"$work/app/console.txt"

case "$mode" in
native)
    run() { "$@"; }
    # The unmodified library reads the simulator's tree, as a host's own tests point it there.
    run_linked() { TARN_DEVICE_ROOT="$work/tree" "$@"; }
    dir=$work lib=$library
    sim_options=(--sysfs-tree "$work/tree")
    ;;
wine)
    source "$scripts/lib/wine-env.sh"
    wine_prefix_ready
    run() { timeout 60 "$scripts/wine-run.sh" "$@"; }
    run_linked() { run "$@"; }
    dir="Z:${work//\//\\}" lib="Z:${library//\//\\}"
    sim_options=(--com-port "$port" --register-wine "$WINEPREFIX" --scripts "$scripts")
    ;;
*) echo "usage: $0 native|wine PROBE LIBRARY DEVSIM SERIAL [COMPORT]" >&2; exit 2 ;;
esac

echo "=== unloaded with no link"
run "$probe" "$lib"

echo "=== unloaded while linked, console flowing"
start_sim "$work/sim.log" --line-interval 1 --serial "$serial" "${sim_options[@]}"
sep='/'
[ "$mode" = wine ] && sep='\'
run_linked "$probe" "$lib" "$serial" "$dir${sep}app" "$dir${sep}flow.zip"
