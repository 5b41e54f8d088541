#!/usr/bin/env bash
# examples_devsim.sh c|python|limit DEVSIM EXAMPLES BINDIR: the host examples, exactly as a host
# developer runs them, against a simulated device: the unmodified libtarn_device.so reads the
# simulator's tree through TARN_DEVICE_ROOT, the line tarn-devsim prints for a host's own tests.
set -euo pipefail
which=$1 devsim=$2 examples=$3 bin=$4
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../support/sim.sh"
work=$(mktemp -d)
trap 'stop_sim; rm -rf "$work"' EXIT
faults=()
# request_limit against a device that keeps the link alive but answers nothing (every answer
# has the wrong type): its watchdog thread disconnects, which ends the waiting request.
[ "$which" = limit ] && faults=(--response-type 99)
start_sim "$work/sim.log" --sysfs-tree "$work/tree" --serial EXAMPLE1 --pty-mode cooked "${faults[@]}"
cd "$work"
case "$which" in
c) command=(env "LD_LIBRARY_PATH=$bin" "$bin/host_example" "$examples/hello-app" hello EXAMPLE1) ;;
limit) command=(env "LD_LIBRARY_PATH=$bin" "$bin/request_limit" 1 EXAMPLE1) ;;
python) command=(python3 "$examples/host_example.py" "$examples/hello-app" hello EXAMPLE1
                 "$bin/libtarn_device.so") ;;
*) echo "unknown example $which"; exit 2 ;;
esac
set +e
TARN_DEVICE_ROOT="$work/tree" "${command[@]}" >"$work/out" 2>&1
status=$?
set -e
cat "$work/out"
if [ "$which" = limit ]; then
    [ "$status" = 2 ] && grep -qxF "kill: no answer within 1 s; ended by disconnecting (0xFFFFFFFF)" \
        "$work/out" || { echo "request_limit exited $status"; exit 1; }
    exit 0
fi
[ "$status" = 0 ] || { echo "example exited $status"; exit 1; }
for line in "connected to EXAMPLE1 in slot 1" "install: 0x00000000" "Hello, tarn!" \
    "kill: 0x00000000" "disconnect: 0x00000000"; do
    grep -qxF "$line" "$work/out" || { echo "missing: $line"; exit 1; }
done
[ ! -e "$work/hello.zip" ] || { echo "the example left its package behind"; exit 1; }
