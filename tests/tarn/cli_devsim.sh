#!/usr/bin/env bash
# cli_devsim.sh CASE TARN DEVSIM EXAMPLES: the tarn command against a simulated device on a pty,
# reached through a sysfs/dev tree of its own (--root).
set -euo pipefail
case_name=$1 tarn=$2 devsim=$3 examples=$4
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../support/sim.sh"
work=$(mktemp -d)
trap 'stop_sim; rm -rf "$work"' EXIT
# tarn's temporary packages go to a folder of this test alone, so the test can see what is left.
export TMPDIR=$work/tmp
mkdir "$TMPDIR"
tree=$work/tree
t() { "$tarn" --root "$tree" "$@"; }

case "$case_name" in
main_paths)
    start_sim "$work/sim.log" --sysfs-tree "$tree" --serial CLI0001
    expect_run 0 "1  CLI0001  Qivra USB Debug  $tree/dev/ttySIM0" t list
    expect_run 0 '"serial": "CLI0001", "kind": 1' t list --json
    expect_run 0 "packed Application/console.txt" t pack "$examples/hello-app" "$work/hello.zip"
    expect_run 0 "installed hello" t install "$work/hello.zip" hello
    expect_run 0 "launched hello" t -s CLI0001 launch hello --option1 7 --option2 0xff
    expect_run 0 "stopped the running application" t kill
    # run: the console script's lines, each with a time stamp, on stdout and in --output.
    expect_run 0 "stopped hello" t run "$examples/hello-app" hello --seconds 1 --timestamp \
        --output "$work/console.log" -- --greet world
    grep -q '^\[ *[0-9.]*\] Hello, tarn!$' <<<"$out" || { echo "no time-stamped line"; exit 1; }
    grep -qx "launched hello --greet world" <<<"$out" || { echo "arguments not joined"; exit 1; }
    grep -c '^\[' "$work/console.log" | grep -qx 5 || { cat "$work/console.log"; exit 1; }
    grep -qF "into $TMPDIR/tarn-run-" <<<"$out" || { echo "run did not pack into TMPDIR"; exit 1; }
    left=$(find "$TMPDIR" -name 'tarn-run-*.zip')
    [ -z "$left" ] || { echo "run left its package behind: $left"; exit 1; }
    expect_run 0 "uninstalled hello" t uninstall hello
    ;;
failures)
    start_sim "$work/sim.log" --sysfs-tree "$tree" --serial CLI0002
    mkdir "$work/empty"
    expect_run 1 "empty package (0x80010004): the source folder held no file to pack" \
        t pack "$work/empty" "$work/empty.zip"
    [ ! -e "$work/empty.zip" ] || { echo "partial package left behind"; exit 1; }
    expect_run 1 "cannot create package (0x80010008)" \
        t pack "$examples/hello-app" "$work/no/such/dir/x.zip"
    expect_run 1 "cannot open package (0x80010002)" t install "$work/missing.zip" hello
    expect_run 2 "device result 0x00000012" t uninstall never-installed
    expect_run 2 "device result 0x00000013" t kill
    expect_run 5 'no listed device has the serial "NOPE"; listed: CLI0002' t -s NOPE kill
    expect_run 3 "--option1: expects 0 to 255, got 256" t launch hello --option1 256
    expect_run 3 "NAME is required" t uninstall
    expect_run 3 "cannot write $work/no/console.log" t console --output "$work/no/console.log"
    expect_run 0 "NUBO_DEV_ERR_LINK_LOST" t codes
    ;;
no_device)
    mkdir -p "$tree/sys/bus/usb/devices" "$tree/dev"
    expect_run 0 "no device is listed" t list
    expect_run 0 "[]" t list --json
    expect_run 5 "tarn: no device is listed." t run "$examples/hello-app" hello
    expect_run 6 "PROBLEM: no device is listed." t doctor
    # Listed, but its port is gone: the simulator stopped and its pty with it.
    rm -rf "$tree"
    start_sim "$work/sim.log" --sysfs-tree "$tree" --serial CLI0006
    stop_sim
    # The freed pty number may already belong to another test's simulator: take the link away
    # too, so this case can never reach someone else's device.
    rm -f "$tree/dev/ttySIM0"
    expect_run 6 "$tree/dev/ttySIM0 does not exist" t doctor
    expect_run 1 "no device (0x80010007)" t kill
    ;;
doctor_port_held)
    start_sim "$work/sim.log" --sysfs-tree "$tree" --serial CLI0003
    expect_run 0 "the link to $tree/dev/ttySIM0 opens" t doctor
    "$tarn" --root "$tree" console >"$work/console.out" 2>&1 &
    holder=$!
    for _ in $(seq 100); do grep -q "console output" "$work/console.out" && break; sleep 0.05; done
    expect_run 6 "is held by another process" t doctor
    grep -qF "held by pid $holder (tarn)" <<<"$out" || { printf "%s\n" "$out"; echo "holder not named"; exit 1; }
    expect_run 1 "no device (0x80010007)" t kill
    kill -INT "$holder"
    wait "$holder" || { echo "console did not end cleanly on Ctrl-C"; exit 1; }
    # A port in group dialout that the user may not open: the doctor reads its mode and group
    # and says how to join. Root opens anything, so the check runs as nobody.
    if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null && getent group dialout >/dev/null; then
        chmod 755 "$work"
        chgrp dialout "$sim_pty"
        chmod 660 "$sim_pty"
        expect_run 6 "You (nobody) are not in group dialout: sudo usermod -aG dialout nobody" \
            setpriv --reuid=nobody --regid=nogroup --clear-groups "$tarn" --root "$tree" doctor
        grep -qF "is crw-rw---- root:dialout" <<<"$out" || { echo "mode not shown"; exit 1; }
    fi
    # The wrong DLL for a host: the Machine field of a 32-bit PE image, for a 64-bit host.
    printf 'MZ' >"$work/tarn_device64.dll"
    expect_run 6 "is not a Windows DLL" t doctor --dll "$work/tarn_device64.dll"
    ;;
link_lost_request)
    # The device falls silent at the first request: the kill waits until the library's watchdog
    # drops the link, more than 5 s later.
    start_sim "$work/sim.log" --sysfs-tree "$tree" --serial CLI0004 --silent-after 0
    expect_run 4 "link lost (0xFFFFFFFF)" t kill
    ;;
link_lost_console)
    # The device freezes (its process stopped) while the console streams: the library's
    # watchdog drops the link and `run` ends with the console lines it got.
    start_sim "$work/sim.log" --sysfs-tree "$tree" --serial CLI0005
    "$tarn" --root "$tree" run "$examples/hello-app" hello >"$work/run.out" 2>&1 &
    runner=$!
    for _ in $(seq 200); do grep -q "hello-app done" "$work/run.out" && break; sleep 0.05; done
    kill -STOP "$sim_pid"
    set +e
    wait "$runner"
    status=$?
    set -e
    kill -CONT "$sim_pid"
    grep -q "tarn: the link dropped" "$work/run.out" && [ "$status" = 4 ] ||
        { cat "$work/run.out"; echo "exit $status, want 4"; exit 1; }
    grep -q "hello-app done" "$work/run.out" || { echo "console lines missing"; exit 1; }
    ;;
*)
    echo "unknown case $case_name"
    exit 2
    ;;
esac
