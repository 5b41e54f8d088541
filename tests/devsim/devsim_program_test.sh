#!/usr/bin/env bash
# devsim_program_test.sh TARN_DEVSIM
# The program: checks its option values, says where the device is, describes it in a sysfs tree,
# answers on its pty, stops on SIGTERM, and holds its device number against other simulators.
set -euo pipefail
devsim=$(realpath "$1")
source "$(dirname "${BASH_SOURCE[0]}")/../support/sim.sh"
work=$(mktemp -d)
racers=()
trap 'kill "${racers[@]}" 2>/dev/null || true; stop_sim; rm -rf "$work"' EXIT
"$devsim" --help >/dev/null
# A bad option value is refused (exit 2) with the option and the value named: never cut to 32
# bits, wrapped from a negative or read up to its first bad character. An empty name ("" below,
# an unset shell variable) is refused too, not taken for the option left out.
while read -r option value; do
    [ "$value" = '""' ] && value=
    set +e
    said=$("$devsim" "$option" "$value" 2>&1 </dev/null)
    status=$?
    set -e
    [ "$status" = 2 ] && grep -qF -- "$option: '$value'" <<<"$said" ||
        { echo "FAIL: $option $value -> exit $status: $said"; exit 1; }
done <<'VALUES'
--result bogus=1
--result install=abc
--result kill=-1
--result 5=0x1ffffffff
--delay 4294968296
--delay kill=1e3
--response-type 9x
--silent-after -1
--unplug-after abc
--keepalive 0
--line-interval -1
--garbage 99999999999
--huge-console 4294967296
--device-number 17
--com-port com7
--com-port ""
--register-wine ""
--port ""
--sysfs-tree ""
--record ""
--scripts ""
VALUES
# Its stdin is a FIFO the test writes to (held open read-write, so opening it never blocks).
mkfifo "$work/input"
exec 8<>"$work/input"
# The tree given relative to the working folder is named (and used) as an absolute path. A
# claim file that names a live process but is held by none is taken.
mkdir "$work/tree"
echo $$ >"$work/tree/devsim-1.pid"
cd "$work"
sim_input=$work/input start_sim "$work/out" --keepalive 100 --sysfs-tree tree --serial PROG01 \
    --delay kill=4294968296
cd - >/dev/null
cat "$work/out"
pty=$sim_pty
[ -c "$pty" ] || { echo "FAIL: no pty named"; exit 1; }
grep -qF "tarn-devsim: Linux port name SIM0 (sysfs root $work/tree/sys" "$work/out" ||
    { echo "FAIL: no port name under an absolute root"; exit 1; }
[ "$(cat "$work/tree/sys/bus/usb/devices/1-1/product")" = "Qivra USB Debug" ]
[ "$(cat "$work/tree/sys/bus/usb/devices/1-1/serial")" = "PROG01" ]
[ "$(readlink "$work/tree/dev/ttySIM0")" = "$pty" ]
# A line typed before any host connects waits for the link. The kill is delayed by all of its
# 4294968296 ms (cut to 32 bits it would be 1000 ms): for 1.5 s only keepalives come.
echo "typed line" >&8
sleep 0.2
answer=$(python3 - "$pty" <<'PY'
import os, struct, sys, select, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
os.write(fd, struct.pack("<III", 1, 8, 0))
seen, keepalives, end = [], 0, time.monotonic() + 1.5
while time.monotonic() < end:
    if not select.select([fd], [], [], 0.1)[0]:
        continue
    value, kind = struct.unpack("<II", os.read(fd, 8))
    if kind == 9:
        seen.append("console " + os.read(fd, value).decode().strip())
    elif kind == 0:
        keepalives += 1
    else:
        seen.append("answer %x %d" % (value, kind))
print(", ".join(seen + ["keepalives" if keepalives >= 5 else "%d keepalives" % keepalives]))
PY
)
[ "$answer" = "console typed line, keepalives" ] || { echo "FAIL: got '$answer'"; exit 1; }
kill -TERM "$sim_pid"
wait "$sim_pid"
sim_pid=
grep -q '^tarn-devsim: stopped' "$work/out"
[ ! -e "$work/tree/devsim-1.pid" ] || { echo "FAIL: the claim was left"; exit 1; }

# A cooked pty starts as a freshly plugged USB tty does; the default one is raw.
start_sim "$work/cooked.out" --pty-mode cooked
modes=$(stty -a -F "$sim_pty")
for mode in icanon echo icrnl ixon opost; do
    grep -qE -- "(^| )$mode( |;|$)" <<<"$modes" || { echo "FAIL: a cooked pty lacks $mode: $modes"; exit 1; }
done
stop_sim
start_sim "$work/raw.out"
modes=$(stty -a -F "$sim_pty")
for mode in -icanon -echo -icrnl -ixon -opost; do
    grep -qE -- "(^| )$mode( |;|$)" <<<"$modes" || { echo "FAIL: a raw pty lacks $mode: $modes"; exit 1; }
done
stop_sim

# Eight simulators started at once on one device number: one is ready, seven are refused.
for n in 1 2 3 4 5 6 7 8; do
    "$devsim" --sysfs-tree "$work/tree" --serial "RACE0$n" </dev/null >"$work/race$n.out" 2>&1 &
    racers+=($!)
done
ready=()
for n in 1 2 3 4 5 6 7 8; do
    for _ in $(seq 200); do
        grep -q '^tarn-devsim: ready\|already holds device 1' "$work/race$n.out" && break
        sleep 0.05
    done
    grep -q '^tarn-devsim: ready' "$work/race$n.out" && ready+=("$n")
done
[ ${#ready[@]} = 1 ] || { cat "$work"/race*.out; echo "FAIL: ${#ready[@]} of 8 ready"; exit 1; }
winner=${racers[ready[0] - 1]}
[ "$(grep -l "already holds device 1 of tarn-devsim pid $winner;" "$work"/race*.out | wc -l)" = 7 ] ||
    { cat "$work"/race*.out; echo "FAIL: the refusals do not name pid $winner"; exit 1; }
# A simulator killed outright leaves its claim free at once.
kill -KILL "$winner"
wait "${racers[@]}" 2>/dev/null || true
racers=()
start_sim "$work/after.out" --sysfs-tree "$work/tree" --serial AFTER01
[ "$(cat "$work/tree/sys/bus/usb/devices/1-1/serial")" = "AFTER01" ]
echo PASSED
