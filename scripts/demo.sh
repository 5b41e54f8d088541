#!/usr/bin/env bash
# The main job, from a fresh machine: installs what is missing, builds, starts the simulated
# device (tarn-devsim) and runs `tarn run` on the example application against it, showing the
# listing, the pack and install progress, the launch, the console output and the kill; then the
# same device through the DLL itself (examples/host_example.c); then stops the simulator.
#
#   scripts/demo.sh            tarn.exe and tarn_device64.dll under Wine
#   scripts/demo.sh --32       the 32-bit build (tarn_device32.dll) under Wine
#   scripts/demo.sh --native   tarn and libtarn_device.so on Linux
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
mode=win64
case "${1:-}" in
"") ;;
--32) mode=win32 ;;
--native) mode=native ;;
-h | --help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
*) echo "usage: $0 [--32 | --native]" >&2; exit 3 ;;
esac

# The demo builds into the trees the test run uses and starts and stops the prefix's server: it
# waits for a test run of this checkout or prefix to end, as a second test run does.
# shellcheck source=scripts/lib/wine-env.sh
source scripts/lib/wine-env.sh
# shellcheck source=scripts/lib/run-lock.sh
source scripts/lib/run-lock.sh
run_alone "$root/scripts/demo.sh" "$@"

step() { printf '\n=== %s\n' "$*"; }
build() {
    local preset=$1
    shift
    local log=build/demo-$preset.log
    mkdir -p build
    if ! { cmake --preset "$preset" && cmake --build --preset "$preset" --target "$@"; } >"$log" 2>&1; then
        tail -40 "$log"
        echo "demo: the $preset build failed (full log: $log)" >&2
        exit 1
    fi
}

step "install what is missing"
bash scripts/install-deps.sh

step "build"
build linux tarn tarn-devsim host_example tarn_device
[ "$mode" = native ] || build "$mode" tarn host_example tarn_device
sim=build/linux/bin/tarn-devsim
serial=DEMO0001
work=$(mktemp -d)
sim_pid=
stop_wine=
cleanup() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    [ -z "$stop_wine" ] || wine_prefix_stop
    rm -rf "$work"
}
trap cleanup EXIT

if [ "$mode" = native ]; then
    # libtarn_device.so reads /sys and /dev; the simulator describes itself in a tree of the
    # same shape, and tarn reads that tree instead (--root).
    sim_args=(--sysfs-tree "$work/tree")
    tarn=(build/linux/bin/tarn --root "$work/tree")
else
    # Under Wine the simulator registers itself as a USB device with a COM port in the prefix
    # that scripts/wine-run.sh uses; the DLL then finds it through SetupAPI like real hardware.
    sim_args=(--register-wine "$WINEPREFIX" --com-port COM9)
    tarn=(scripts/wine-run.sh "build/$mode/bin/tarn.exe")
    # The prefix's server is started detached from this terminal before any Wine program runs:
    # one that a program started on its own would inherit this output and write its
    # diagnostics here. It is stopped again when the demo ends.
    wine_prefix_ready
    stop_wine=1
fi

step "start the simulated device: tarn-devsim ${sim_args[*]}"
"$sim" --serial "$serial" "${sim_args[@]}" >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 600); do
    grep -q "tarn-devsim: ready" "$work/sim.log" && break
    kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.log"; echo "demo: the simulator stopped" >&2; exit 1; }
    sleep 0.05
done
cat "$work/sim.log"

step "tarn list"
"${tarn[@]}" list

step "tarn -s $serial run examples/hello-app hello --seconds 3 -- --greeting demo"
"${tarn[@]}" -s "$serial" run examples/hello-app hello --seconds 3 -- --greeting demo

step "the same flow through the library itself: examples/host_example.c"
if [ "$mode" = native ]; then
    if ! (cd "$work" && "$root/scripts/sim-namespace.sh" "$work/tree" \
        env LD_LIBRARY_PATH="$root/build/linux/bin" "$root/build/linux/bin/host_example" \
        "$root/examples/hello-app" hello "$serial"); then
        echo "(skipped: the unmodified .so needs root to see the simulator's tree)"
    fi
else
    cp "build/$mode/bin/host_example.exe" build/$mode/bin/tarn_device*.dll "$work/"
    (cd "$work" && "$root/scripts/wine-run.sh" ./host_example.exe "$root/examples/hello-app" hello "$serial")
fi

step "stop the simulated device"
kill "$sim_pid"
wait "$sim_pid" || true
sim_pid=
grep -E "^(tarn-devsim: (stopped|unplugged)|unregistered)" "$work/sim.log" || true
echo
echo "demo OK ($mode)"
