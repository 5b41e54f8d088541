#!/usr/bin/env bash
# link-steps.sh CLIENT DEVSIM SERIAL COMPORT|native WORK INSTALLS MIB [BUSY]
# The link stays in step, through CLIENT (link_steps, a host of the nine exports: the .so natively,
# a DLL under Wine with COMPORT) against DEVSIM:
#  - under Wine: 500 kills that the device answers at their header all complete, and a second
#    host's connect to the port a first one holds is refused;
#  - INSTALLS installs of a package of MIB MiB while the simulator is frozen (SIGSTOP) for 7 s
#    in the middle of one, and once more every 100 installs: the host drops the link on the
#    silence and connects again, the simulator, woken, finds the new link's requests in step;
#    no install gets another answer than its own or waits past the freeze plus 10 s, and the
#    simulator's memory stays flat.
# BUSY: that many busy loops run meanwhile, to load the machine.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
scripts=$(cd "$here/../../scripts" && pwd)
client=$1 devsim=$2 serial=$3 port=$4 work=$5 installs=$6 mib=$7 busy=${8:-0}
source "$here/../support/sim.sh"
rm -rf "$work"
mkdir -p "$work"
# The simulator in a session of its own: stopped in the script's process group, which no shell
# controls, it would be sent SIGHUP by the kernel as the group's other processes come and go.
printf '#!/bin/sh\nexec setsid "%s" "$@"\n' "$devsim" >"$work/devsim"
chmod +x "$work/devsim"
devsim=$work/devsim
loads=()
cleanup() {
    stop_sim
    for load in "${loads[@]}"; do kill "$load" 2>/dev/null || true; done
    if [ "$port" != native ]; then
        "$scripts/wine-unregister-device.sh" "$serial" "$port" >/dev/null 2>&1 || true
    fi
}
trap cleanup EXIT
if [ "$port" = native ]; then
    runner=(env "TARN_DEVICE_ROOT=$work/tree" "$client")
    sim_at() { start_sim "$work/devsim.out" --sysfs-tree "$work/tree" --serial "$serial" "$@"; }
    path() { printf '%s' "$1"; }
else
    source "$scripts/lib/wine-env.sh"
    wine_prefix_ready
    "$scripts/wine-register-device.sh" "$serial" "Qivra USB Debug" "$port"
    link="$WINEPREFIX/dosdevices/$(printf '%s' "$port" | tr '[:upper:]' '[:lower:]')"
    runner=("$scripts/wine-run.sh" "$client")
    sim_at() { start_sim "$work/devsim.out" "$@"; ln -sfn "$sim_pty" "$link"; }
    path() { printf 'Z:%s' "${1//\//\\}"; }
fi
for _ in $(seq "$busy"); do
    (while :; do :; done) &
    loads+=($!)
done

if [ "$port" != native ]; then
    echo "=== kills answered at their header"
    sim_at --answer-kill-at-header
    timeout 120 "${runner[@]}" kills "$serial" 500 ||
        { echo "FAIL: a kill answered at its header was lost"; exit 1; }
    echo "=== a second host's connect to a linked port"
    "${runner[@]}" hold "$serial" "$(path "$work/ready")" "$(path "$work/stop")" &
    holder=$!
    for _ in $(seq 300); do [ -e "$work/ready" ] && break; sleep 0.05; done
    [ -e "$work/ready" ] || { echo "FAIL: the first host did not link"; exit 1; }
    set +e
    "${runner[@]}" second "$serial"
    second=$?
    set -e
    touch "$work/stop"
    wait "$holder"
    [ "$second" = 0 ] || { echo "FAIL: the second connect was not refused"; exit 1; }
    stop_sim
fi

echo "=== $installs installs of $mib MiB, the device frozen for 7 s every 100 (first at 3)"
python3 - "$work/soak.zip" "$mib" <<'PY'
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as package:
    package.writestr("Application/manifest.txt", "soak\n")
    package.writestr("Application/blob.bin", os.urandom(int(sys.argv[2]) << 20))
PY
sim_at -v
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || true; }
start=$(date +%s)
limit=$((installs * (mib + 1) + installs / 100 * 17 + 120))
timeout "$limit" "${runner[@]}" installs "$serial" "$(path "$work/soak.zip")" "$installs" \
    >"$work/client.out" 2>&1 &
host=$!
# installs_seen: installs the simulator has begun to read.
installs_seen() { grep -c ' install "soak"' "$work/devsim.out" || true; }
# The native host: timeout's child. (Under Wine the host is a Wine process: not measured.)
host_rss() { [ "$port" = native ] && rss "$(pgrep -P "$host" | head -1)"; }
next=3 freezes=0 first_rss= host_first= host_last=
while kill -0 "$host" 2>/dev/null; do
    seen=$(installs_seen)
    rss_now=$(host_rss || true)
    [ -z "$rss_now" ] || host_last=$rss_now
    if [ "$seen" -ge "$next" ]; then
        [ -n "$first_rss" ] || { first_rss=$(rss "$sim_pid"); host_first=$(host_rss || true); }
        kill -STOP "$sim_pid"
        sleep 7
        kill -CONT "$sim_pid"
        freezes=$((freezes + 1))
        next=$((next + 100))
    fi
    sleep 0.02
done
set +e
wait "$host"
status=$?
set -e
cat "$work/client.out"
last_rss=$(rss "$sim_pid")
echo "frozen $freezes times in $(($(date +%s) - start)) s; simulator memory ${first_rss:-?} kB" \
    "after 3 installs, $last_rss kB at the end; $(grep -c 'emptied the line' "$work/devsim.out" ||
    true) links begun afresh in the middle of a request; host memory ${host_first:-?} kB after 3" \
    "installs, ${host_last:-?} kB at the end"
[ "$status" = 0 ] || { echo "FAIL: an install got another answer, or waited past the limit"; exit 1; }
[ "$freezes" -ge 1 ] || { echo "FAIL: the device was never frozen"; exit 1; }
longest=$(tr -d '\r' <"$work/client.out" | sed -n 's/.*the longest \([0-9]*\) ms/\1/p')
[ "${longest:-99999}" -le $((17000 + mib * 1000)) ] ||
    { echo "FAIL: an install waited ${longest} ms, past the freeze plus 10 s"; exit 1; }
[ "$last_rss" -le $((first_rss + 65536)) ] ||
    { echo "FAIL: the simulator's memory grew from $first_rss to $last_rss kB"; exit 1; }
