#!/usr/bin/env bash
# devsim_program_test.sh TARN_DEVSIM
# The program: says where the device is, describes it in a sysfs tree, answers on its pty and
# stops on SIGTERM.
set -euo pipefail
devsim=$1
source "$(dirname "${BASH_SOURCE[0]}")/../support/sim.sh"
work=$(mktemp -d)
trap 'stop_sim; rm -rf "$work"' EXIT
"$devsim" --help >/dev/null
if "$devsim" --result bogus=1 >/dev/null 2>&1; then
    echo "FAIL: an unknown request type was accepted"; exit 1
fi
# Its stdin is a FIFO the test writes to (held open read-write, so opening it never blocks).
mkfifo "$work/input"
exec 8<>"$work/input"
sim_input=$work/input start_sim "$work/out" --keepalive 100 --sysfs-tree "$work/tree" --serial PROG01
cat "$work/out"
pty=$sim_pty
[ -c "$pty" ] || { echo "FAIL: no pty named"; exit 1; }
grep -q '^tarn-devsim: Linux port name SIM0 ' "$work/out" || { echo "FAIL: no port name"; exit 1; }
[ "$(cat "$work/tree/sys/bus/usb/devices/1-1/product")" = "Qivra USB Debug" ]
[ "$(cat "$work/tree/sys/bus/usb/devices/1-1/serial")" = "PROG01" ]
[ "$(readlink "$work/tree/dev/ttySIM0")" = "$pty" ]
# A line typed before any host connects waits for the link; a kill with nothing running is
# answered {0x13, 8}.
echo "typed line" >&8
sleep 0.2
answer=$(python3 - "$pty" <<'PY'
import os, struct, sys, select
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
def message():
    while True:
        if not select.select([fd], [], [], 2)[0]:
            sys.exit("nothing came")
        value, kind = struct.unpack("<II", os.read(fd, 8))
        if kind == 9:
            return "console " + os.read(fd, value).decode().strip()
        if kind != 0:
            return "answer %x %d" % (value, kind)
os.write(fd, struct.pack("<III", 1, 8, 0))
print(message() + ", " + message())
PY
)
[ "$answer" = "console typed line, answer 13 8" ] || { echo "FAIL: got '$answer'"; exit 1; }
kill -TERM "$sim_pid"
wait "$sim_pid"
sim_pid=
grep -q '^tarn-devsim: stopped' "$work/out"
echo PASSED
