#!/usr/bin/env bash
# cli_devsim.sh CASE TARN DEVSIM EXAMPLES: the tarn command against simulated devices on ptys,
# reached through a sysfs/dev tree of their own (--root).
set -euo pipefail
case_name=$1 tarn=$2 devsim=$3 examples=$4
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../support/sim.sh"
source "$here/cli_sim.sh"
work=$(mktemp -d)
trap 'stop_all_sims; rm -rf "$work"' EXIT
tree=$work/tree
# tarn's temporary packages go here, so a case can see that none is left behind.
mkdir "$work/tmp"
export TMPDIR=$work/tmp
unset TARN_SERIAL
t() { "$tarn" --root "$tree" "$@"; }

no_temporary_file() {
    [ -z "$(ls -A "$work/tmp")" ] || { ls -l "$work/tmp"; echo "FAIL: temporary file left"; exit 1; }
}
# Nothing runs on the device: a kill is answered NOT_RUNNING.
nothing_running() {
    expect_run 2 "device result 0x00000013" t kill
}
# json_field FIELD...: reads the JSON document in $out and prints the field path given.
json_field() {
    python3 -c 'import json, sys
value = json.loads(sys.stdin.read().strip().splitlines()[-1])
for key in sys.argv[1:]:
    value = value[int(key)] if isinstance(value, list) else value[key]
print(value)' "$@" <<<"$out"
}
# An application folder with one large file, so packing and sending take a while.
make_big_app() {
    mkdir -p "$work/big"
    cp -r "$examples/hello-app/." "$work/big/"
    head -c "$1" /dev/urandom >"$work/big/blob.bin"
}

case "$case_name" in
main_paths)
    # Cooked, as a freshly plugged USB tty starts: the library must set the line's mode itself.
    start_sim "$work/sim.log" --sysfs-tree "$tree" --serial CLI0001 --pty-mode cooked
    expect_run 0 "1  CLI0001  Qivra USB Debug  $tree/dev/ttySIM0" t list
    expect_run 0 '"serial": "CLI0001", "kind": 1' t list --json
    [ "$(json_field version)" = 1 ] && [ "$(json_field devices 0 index)" = 1 ]
    expect_run 0 "packed $work/hello.zip" t pack "$examples/hello-app" "$work/hello.zip"
    expect_run 0 "packed Application/console.txt" t --verbose pack "$examples/hello-app" \
        "$work/hello.zip"
    expect_run 0 "installed hello" t install "$work/hello.zip" hello
    expect_run 0 "launched hello" t -s CLI0001 launch hello --option1 7 --option2 0xff
    expect_run 0 "stopped the running application" t kill
    # launch --keep-link: Ctrl-C ends the stream and leaves the application running, unless
    # --stop asks for it to be stopped.
    for stop in "" --stop; do
        "$tarn" --root "$tree" launch hello --keep-link $stop >"$work/launch.out" 2>&1 &
        launcher=$!
        wait_for_text "$work/launch.out" "hello-app done"
        kill -INT "$launcher"
        wait_exit "$launcher" 10
        [ "$status" = 130 ] || { cat "$work/launch.out"; echo "launch --keep-link $stop: $status"; exit 1; }
        if [ -z "$stop" ]; then
            expect_run 0 "stopped the running application" t kill
        else
            grep -qxF "stopped hello" "$work/launch.out" || { cat "$work/launch.out"; exit 1; }
            nothing_running
        fi
    done
    # run: the console script's lines, each with a time stamp, on stdout and in --output.
    expect_run 0 "stopped hello" t run "$examples/hello-app" hello --seconds 1 --timestamp \
        --output "$work/console.log" -- --greet world
    grep -q '^\[ *[0-9.]*\] Hello, tarn!$' <<<"$out" || { echo "no time-stamped line"; exit 1; }
    grep -qx "launched hello --greet world" <<<"$out" || { echo "arguments not joined"; exit 1; }
    grep -c '^\[' "$work/console.log" | grep -qx 5 || { cat "$work/console.log"; exit 1; }
    no_temporary_file
    # --json: one object per console message, then the outcome; nothing else on stdout.
    set +e
    "$tarn" --root "$tree" --json run "$examples/hello-app" hello --seconds 1 >"$work/run.json" 2>/dev/null
    set -e
    out=$(cat "$work/run.json")
    python3 - "$work/run.json" <<'PY'
import json, sys
lines = [json.loads(line) for line in open(sys.argv[1])]
console = "".join(line["console"] for line in lines[:-1])
assert "Hello, tarn!\n" in console, console
last = lines[-1]
assert last["version"] == 1 and last["command"] == "run" and last["exit"] == 0, last
assert last["result"]["name"] == "NUBO_DEV_OK" and last["bytes_sent"] > 0, last
PY
    expect_run 0 '"command": "uninstall", "exit": 0' t --json --quiet uninstall hello
    [ "$(grep -c . <<<"$out")" = 1 ] || { echo "--quiet --json printed more than the object"; exit 1; }
    ;;
failures)
    start_sim "$work/sim.log" --sysfs-tree "$tree" --serial CLI0002 --verbose
    mkdir "$work/empty"
    expect_run 1 "empty package (0x80010004): the source folder held no file to pack" \
        t pack "$work/empty" "$work/empty.zip"
    [ ! -e "$work/empty.zip" ] || { echo "partial package left behind"; exit 1; }
    # Files named on the command line are checked before anything is made or sent: exit 3.
    expect_run 3 "cannot write $work/no/such/dir/x.zip: $work/no/such/dir does not exist" \
        t pack "$examples/hello-app" "$work/no/such/dir/x.zip"
    expect_run 3 "no package $work/missing.zip: the file does not exist" \
        t install "$work/missing.zip" hello
    expect_run 3 "is not a package file" t install "$work/empty" hello
    expect_run 3 "is not a folder" t run "$work/missing" hello
    expect_run 3 "cannot write $work/no/console.log" t console --output "$work/no/console.log"
    expect_run 3 "cannot write $work/no/console.log" \
        t run "$examples/hello-app" hello --output "$work/no/console.log"
    expect_run 3 "--dll $work/missing.dll: no such file" t doctor --dll "$work/missing.dll"
    grep -q "install\|launch" "$work/sim.log" && { cat "$work/sim.log"; echo "a request went out"; exit 1; }
    expect_run 2 "device result 0x00000012" t uninstall never-installed
    nothing_running
    expect_run 5 'no listed device matches "NOPE"' t -s NOPE kill
    grep -qF "1  CLI0002  Qivra USB Debug" <<<"$out" || { echo "listed devices not shown"; exit 1; }
    # Bad command lines: exit 3, with tarn's prefix and a plain word on what is wrong.
    expect_run 3 "tarn: --option1: expects 0 to 255, got 256" t launch hello --option1 256
    expect_run 3 "tarn: NAME is required" t uninstall
    # An empty value (an unset shell variable) is refused wherever a value is taken, never read
    # as the option left out.
    while read -r want words; do
        read -ra words <<<"$words"
        for i in "${!words[@]}"; do [ "${words[i]}" = '""' ] && words[i]=; done
        expect_run 3 "tarn: $want: must not be empty" t "${words[@]}"
    done <<'EOF'
NAME uninstall ""
--serial -s "" kill
--root --root "" list
--wait --wait= kill
--output console --output ""
DIR pack "" x.zip
PKG pack . ""
PKG install "" hello
DIR run "" hello
--dll doctor --dll ""
EOF
    expect_run 3 "tarn: unknown command 'instal'; did you mean 'install'?" t instal x.zip hello
    expect_run 3 "tarn: a command is required" t
    expect_run 3 "--seconds requires --keep-link" t launch hello --seconds 3
    for bad in nan inf -1 1e309 100000000; do
        expect_run 3 "--seconds: expects a number of seconds from 0 to 604800 (a week), got $bad" \
            t console --seconds "$bad"
    done
    expect_run 3 "--root $work/nowhere: no such folder" "$tarn" --root "$work/nowhere" list
    # A tree one byte too long for its device paths is refused up front, with the limit.
    long=$work/$(printf '%0200d' 0)
    long=$long/$(printf "%0$((240 - ${#long}))d" 0)
    mkdir -p "$long"
    expect_run 3 "tarn: --root names a path of 241 bytes; at most 240 fit" "$tarn" --root "$long" list
    expect_run 3 "tarn: TARN_DEVICE_ROOT names a path of 241 bytes; at most 240 fit" \
        env TARN_DEVICE_ROOT="$long" "$tarn" list
    expect_run 3 '"command": "", "exit": 3, "ok": false, "error": "unknown command instal"' \
        t --json instal x.zip hello
    expect_run 3 '"error": "NAME is required"' t uninstall --json
    expect_run 0 "NUBO_DEV_ERR_LINK_LOST" t codes
    expect_run 0 '"exit_statuses": [' t codes --json
    ;;
no_device)
    mkdir -p "$tree/sys/bus/usb/devices" "$tree/dev"
    expect_run 0 "no device is listed" t list
    expect_run 0 '"devices": []' t list --json
    expect_run 5 "tarn: no device is listed." t run "$examples/hello-app" hello
    no_temporary_file
    expect_run 6 "PROBLEM: no device is listed." t doctor
    # Listed, but its port is gone: the simulator was killed outright (no time to remove its
    # tree) and its pty went with it.
    rm -rf "$tree"
    start_sim "$work/sim.log" --sysfs-tree "$tree" --serial CLI0006
    kill -9 "$sim_pid"
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
    # The freed pty number may already belong to another test's simulator: take the link away
    # too, so this case can never reach someone else's device.
    rm -f "$tree/dev/ttySIM0"
    expect_run 6 "$tree/dev/ttySIM0 does not exist" t doctor
    # A failed connect says why, with the doctor's probe.
    expect_run 1 "no device (0x80010007)" t kill
    grep -qF "$tree/dev/ttySIM0 does not exist: the device is unplugged" <<<"$out" ||
        { echo "connect failure not explained"; exit 1; }
    ;;
doctor_port_held)
    start_sim "$work/sim.log" --sysfs-tree "$tree" --serial CLI0003
    expect_run 0 "the link to $tree/dev/ttySIM0 opens" t doctor
    # The library beside tarn is checked without being named.
    grep -qF "libtarn_device.so: a Linux shared library with the nine exports" <<<"$out" ||
        { echo "the library beside tarn was not checked"; exit 1; }
    expect_run 0 '"problems": 0' t doctor --json
    "$tarn" --root "$tree" console >"$work/console.out" 2>&1 &
    holder=$!
    wait_for_text "$work/console.out" "console output"
    expect_run 6 "is held by another process" t doctor
    grep -qF "held by pid $holder (tarn)" <<<"$out" || { printf "%s\n" "$out"; echo "holder not named"; exit 1; }
    expect_run 1 "no device (0x80010007)" t kill
    grep -qF "held by pid $holder (tarn)" <<<"$out" || { echo "connect failure not explained"; exit 1; }
    kill -INT "$holder"
    wait_exit "$holder" 10
    [ "$status" = 130 ] || { cat "$work/console.out"; echo "console on Ctrl-C: exit $status, want 130"; exit 1; }
    # A program that opened the port first and takes no lock (a terminal, `cat`): refused all the
    # same, and named by the doctor and by the failed command.
    sleep 30 <>"$tree/dev/ttySIM0" &
    holder=$!
    for _ in $(seq 100); do [ -e "/proc/$holder/fd/0" ] && [ "$(cat /proc/$holder/comm)" = sleep ] && break; sleep 0.05; done
    expect_run 6 "held by pid $holder (sleep)" t doctor
    expect_run 1 "held by pid $holder (sleep)" t kill
    kill "$holder"
    wait "$holder" 2>/dev/null || true
    expect_run 0 "the link to $tree/dev/ttySIM0 opens" t doctor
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
    # Not a DLL at all: no PE header.
    printf 'MZ' >"$work/tarn_device64.dll"
    expect_run 6 "is not a Windows DLL" t doctor --dll "$work/tarn_device64.dll"
    # The Linux library is judged natively, by loading it; another shared library lacks the exports.
    expect_run 0 "a Linux shared library with the nine exports" \
        t doctor --dll "$(dirname "$tarn")/libtarn_device.so"
    expect_run 6 "libtarn_device.so: a 64-bit Linux shared library; a 32-bit host cannot load it" \
        t doctor --host-bits 32 --dll "$(dirname "$tarn")/libtarn_device.so"
    expect_run 6 "loads but lacks nuboDevListDevices" t doctor --dll "$(ldconfig -p |
        sed -n 's/^\tlibz.so.1 (libc6,x86-64) => //p' | head -1)"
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
    wait_for_text "$work/run.out" "hello-app done"
    kill -STOP "$sim_pid"
    wait_exit "$runner" 30
    kill -CONT "$sim_pid"
    grep -q "tarn: the link dropped: the device sent nothing for more than 5 s." "$work/run.out" &&
        [ "$status" = 4 ] ||
        { cat "$work/run.out"; echo "exit $status, want 4"; exit 1; }
    grep -q "hello-app done" "$work/run.out" || { echo "console lines missing"; exit 1; }
    no_temporary_file
    ;;
wait_for_device)
    mkdir -p "$tree/sys/bus/usb/devices" "$tree/dev"
    expect_run 5 "no device was ready within 0:01" t wait --timeout 1
    # A limit of 0 is no limit, and each limit's help says so.
    table=$("$tarn" completion markdown)
    for row in '(any) | `--wait[=S]`' '`wait` | `--timeout S`' '`console` | `--seconds S`' \
        '`run` | `--seconds S`' '`kill` | `--timeout S`'; do
        grep -F "| $row |" <<<"$table" | grep -qE "(0|--wait=0)( or left out)?: no limit" ||
            { echo "the help of $row does not say what 0 does"; exit 1; }
    done
    # The device appears 2 s after the command started: wait, --wait and --wait=S all get it.
    "$tarn" --root "$tree" wait --timeout 0 >"$work/wait.out" 2>&1 &
    waiter=$!
    "$tarn" --root "$tree" --wait=0 install "$work/missing.zip" hello >"$work/early.out" 2>&1 &
    early=$!
    t --wait kill >"$work/kill.out" 2>&1 &
    killer=$!
    sleep 2
    start_sim "$work/sim.log" --sysfs-tree "$tree" --serial CLI0007
    wait_exit "$waiter" 20
    [ "$status" = 0 ] && grep -qF "ready: CLI0007" "$work/wait.out" &&
        grep -qF "waiting for a device" "$work/wait.out" || {
        # Not listed, or listed with its port held (and by whom): the doctor tells them apart.
        cat "$work/wait.out"
        echo "wait: exit $status; --wait kill: $(kill -0 "$killer" 2>/dev/null && echo running || echo ended)"
        cat "$work/kill.out" "$work/sim.log"
        t doctor || true
        exit 1
    }
    wait_exit "$killer" 20
    [ "$status" = 2 ] && grep -qF "device result 0x00000013" "$work/kill.out" ||
        { cat "$work/kill.out"; echo "--wait kill: exit $status"; exit 1; }
    # --seconds 0 streams on until Ctrl-C.
    "$tarn" --root "$tree" console --seconds 0 >"$work/console.out" 2>&1 &
    streamer=$!
    sleep 1.5
    kill -INT "$streamer"
    wait_exit "$streamer" 10
    [ "$status" = 130 ] || { cat "$work/console.out"; echo "console --seconds 0: $status"; exit 1; }
    # A file named on the command line is checked before waiting.
    wait_exit "$early" 20
    [ "$status" = 3 ] || { cat "$work/early.out"; echo "install of a missing file: $status"; exit 1; }
    # list --watch: a line for each device that comes and goes.
    "$tarn" --root "$tree" list --watch >"$work/watch.out" 2>&1 &
    watcher=$!
    "$tarn" --root "$tree" --json list --watch >"$work/watch.json" 2>/dev/null &
    jwatcher=$!
    wait_for_text "$work/watch.out" "+ CLI0007  Qivra USB Debug  $tree/dev/ttySIM0"
    wait_for_text "$work/watch.json" '"event": "added"'
    stop_sim
    wait_for_text "$work/watch.out" "- CLI0007"
    wait_for_text "$work/watch.json" '"event": "removed"'
    kill -INT "$watcher" "$jwatcher"
    wait_exit "$watcher" 10
    [ "$status" = 130 ] || { echo "list --watch on Ctrl-C: $status"; exit 1; }
    python3 -c 'import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
assert [e.get("event") for e in events[:2]] == ["added", "removed"], events
assert events[0]["device"]["serial"] == "CLI0007" and events[0]["version"] == 1' "$work/watch.json"
    ;;
several_devices)
    start_sim "$work/sim1.log" --sysfs-tree "$tree" --serial TWO0001
    start_sim "$work/sim2.log" --sysfs-tree "$tree" --serial TWO0002-B --device-number 2
    expect_run 5 "2 devices are listed; name one with -s" t kill
    # Listed as `tarn list` shows them, in aligned columns under a header.
    grep -qF "  1  TWO0001    Qivra USB Debug  $tree/dev/ttySIM0" <<<"$out" &&
        grep -qF "  2  TWO0002-B  Qivra USB Debug  $tree/dev/ttySIM1" <<<"$out" &&
        grep -qF "  #  SERIAL     KIND             PORT" <<<"$out" ||
        { echo "serials not listed in columns"; exit 1; }
    expect_run 5 "2 devices are listed" t run "$examples/hello-app" hello
    no_temporary_file
    # A serial, an index, a port (in full or by name), or TARN_SERIAL.
    expect_run 2 "connected to TWO0002-B" t -s TWO0002-B kill
    expect_run 2 "connected to TWO0002-B" t -s 2 kill
    expect_run 2 "connected to TWO0001" t kill -s ttySIM0
    expect_run 2 "connected to TWO0002-B" t -s "$tree/dev/ttySIM1" kill
    expect_run 2 "connected to TWO0001" env TARN_SERIAL=TWO0001 "$tarn" --root "$tree" kill
    expect_run 2 "connected to TWO0002-B" env TARN_SERIAL=TWO0001 "$tarn" --root "$tree" -s 2 kill
    expect_run 5 'no listed device matches "3"' t -s 3 kill
    ;;
rack)
    # Several devices at once: every line tagged with its serial (aligned), a summary at the end.
    for n in 1 2 3; do
        start_sim "$work/sim$n.log" --sysfs-tree "$tree" --serial "RACK$n" --device-number "$n"
    done
    t --quiet pack "$examples/hello-app" "$work/hello.zip"
    expect_run 0 "3 of 3 devices succeeded" t --all install "$work/hello.zip" hello
    for n in 1 2 3; do
        grep -qx "RACK$n  installed hello" <<<"$out" &&
            grep -qE "^RACK$n +ok +0:0[0-9]$" <<<"$out" || { echo "RACK$n: no tagged install"; exit 1; }
    done
    # run packs once, and each device's console comes whole, tagged.
    expect_run 0 "3 of 3 devices succeeded" t --all run "$examples/hello-app" hello --seconds 1
    [ "$(grep -c '^packed .*\.zip (' <<<"$out")" = 1 ] || { echo "packed more than once"; exit 1; }
    for n in 1 2 3; do
        for line in "Hello, tarn!" "counting: 1 2 3" "stopped hello"; do
            grep -qxF "RACK$n  $line" <<<"$out" || { echo "RACK$n: no '$line'"; exit 1; }
        done
    done
    no_temporary_file
    # -s twice names two of the three; a serial, an index or a port, each device once.
    expect_run 2 "failed: RACK1 (device error), RACK3 (device error)" t -s RACK1 -s 3 -s ttySIM0 kill
    [ "$(grep -c 'connected to' <<<"$out")" = 2 ] || { echo "a device was worked twice"; exit 1; }
    ! grep -q "RACK2" <<<"$out" || { echo "RACK2 was not named"; exit 1; }
    expect_run 3 "--output names one file" t --all console --seconds 0.5 --output "$work/c.log"
    expect_run 3 "list works without a device or on one" t --all list
    # The doctor of each device, and waiting for each.
    expect_run 0 "3 of 3 devices succeeded" t --all wait --timeout 5
    expect_run 0 "RACK3    ok: device 3: RACK3" t -s RACK1 -s RACK3 doctor
    ;;
rack_faults)
    # A device that refuses, one that goes silent: each ends with its own status, the others
    # finish, and the most severe status (the link lost) is tarn's.
    start_sim "$work/ok.log" --sysfs-tree "$tree" --serial GOOD1 --device-number 1
    start_sim "$work/no.log" --sysfs-tree "$tree" --serial REFUSES --device-number 2 \
        --result install=0x21
    start_sim "$work/mute.log" --sysfs-tree "$tree" --serial SILENT --device-number 3 \
        --silent-after 0
    start_sim "$work/ok2.log" --sysfs-tree "$tree" --serial GOOD2 --device-number 4
    t --quiet pack "$examples/hello-app" "$work/hello.zip"
    expect_run 4 "2 of 4 devices succeeded; failed: REFUSES (device error), SILENT (link lost)" \
        t --all install "$work/hello.zip" hello --timeout 2
    grep -qx "GOOD1    installed hello" <<<"$out" && grep -qx "GOOD2    installed hello" <<<"$out" ||
        { echo "the good devices did not finish"; exit 1; }
    grep -qE '^REFUSES +device error \(2\)' <<<"$out" && grep -qE '^SILENT +link lost \(4\)' <<<"$out" ||
        { echo "no status of its own"; exit 1; }
    # One document, an entry per device with its outcome, result and time.
    set +e
    out=$("$tarn" --root "$tree" --all --json install "$work/hello.zip" hello --timeout 2 2>/dev/null)
    status=$?
    set -e
    [ "$status" = 4 ] || { echo "--json: exit $status"; exit 1; }
    python3 -c 'import json, sys
doc = json.loads(sys.stdin.read())
got = {d["serial"]: (d["outcome"], d["exit"], d["result"] and d["result"]["hex"]) for d in doc["devices"]}
want = {"GOOD1": ("ok", 0, "0x00000000"), "GOOD2": ("ok", 0, "0x00000000"),
        "REFUSES": ("device error", 2, "0x00000021"), "SILENT": ("link lost", 4, "0xFFFFFFFF")}
assert doc["exit"] == 4 and got == want, got
assert all(d["seconds"] >= 0 and d["report"]["command"] == "install" for d in doc["devices"])' <<<"$out" ||
        { echo "$out"; exit 1; }
    # Nothing but the device named: a serial that is not listed is that worker's failure.
    expect_run 5 "failed: NOSUCH (no device)" t -s GOOD1 -s NOSUCH install "$work/hello.zip" hello
    grep -qx "GOOD1   installed hello" <<<"$out" || { echo "GOOD1 did not install"; exit 1; }
    ;;
rack_stop)
    # One Ctrl-C stops every device's run: each stops its application and says so once.
    for n in 1 2 3; do
        start_sim "$work/sim$n.log" --sysfs-tree "$tree" --serial "STOP$n" --device-number "$n"
    done
    "$tarn" --root "$tree" --all run "$examples/hello-app" hello >"$work/run.out" 2>&1 &
    runner=$!
    for n in 1 2 3; do
        wait_for_text "$work/run.out" "STOP$n  hello-app done"
    done
    kill -INT "$runner"
    wait_exit "$runner" 20
    [ "$status" = 130 ] || { cat "$work/run.out"; echo "exit $status"; exit 1; }
    for n in 1 2 3; do
        [ "$(grep -cx "STOP$n  stopped hello" "$work/run.out")" = 1 ] &&
            [ "$(grep -cx "STOP$n  tarn: interrupted" "$work/run.out")" = 1 ] &&
            grep -qE "^STOP$n +interrupted \(130\)" "$work/run.out" ||
            { cat "$work/run.out"; echo "STOP$n: not stopped once"; exit 1; }
        expect_run 2 "device result 0x00000013" t -s "STOP$n" kill
    done
    no_temporary_file
    ;;
rack_follow)
    # console --follow over two devices: one is unplugged and plugged again, its gap marked and
    # tagged with its serial, while the other streams on; one Ctrl-C ends both.
    mkfifo "$work/a1" "$work/a2" "$work/b"
    exec 3<>"$work/a1" 4<>"$work/a2" 5<>"$work/b"
    sim_input=$work/a1 start_sim "$work/a1.log" --sysfs-tree "$tree" --serial FOLLOWA
    first_a=$sim_pid
    sim_input=$work/b start_sim "$work/b.log" --sysfs-tree "$tree" --serial FOLLOWB --device-number 2
    "$tarn" --root "$tree" -s FOLLOWA -s FOLLOWB console --follow >"$work/follow.out" 2>&1 &
    follower=$!
    wait_for_text "$work/follow.out" "FOLLOWA  console output, following"
    wait_for_text "$work/follow.out" "FOLLOWB  console output, following"
    echo "a before" >&3
    wait_for_text "$work/follow.out" "FOLLOWA  a before"
    kill "$first_a"
    wait "$first_a" 2>/dev/null || true
    wait_for_text "$work/follow.out" "FOLLOWA  --- tarn: link lost at"
    echo "b meanwhile" >&5
    wait_for_text "$work/follow.out" "FOLLOWB  b meanwhile"
    sim_input=$work/a2 start_sim "$work/a2.log" --sysfs-tree "$tree" --serial FOLLOWA
    wait_for_text "$work/follow.out" "FOLLOWA  --- tarn: connected again to FOLLOWA"
    echo "a after" >&4
    wait_for_text "$work/follow.out" "FOLLOWA  a after"
    kill -INT "$follower"
    wait_exit "$follower" 10
    [ "$status" = 130 ] || { cat "$work/follow.out"; echo "exit $status"; exit 1; }
    grep -qE "^FOLLOWB +interrupted \(130\)" "$work/follow.out" || { cat "$work/follow.out"; exit 1; }
    ;;
rack_unseen)
    # Ten devices, eight slots: the listing says what it cannot show.
    for n in $(seq 10); do
        start_sim "$work/sim$n.log" --sysfs-tree "$tree" --serial "MANY$n" --device-number "$n"
    done
    expect_run 0 "10 qualifying devices are attached (the sysfs count of $tree/sys/bus/usb/devices), but the library lists at most 8: 2 are not seen" t list
    expect_run 0 '"unseen_devices": 2' t list --json
    expect_run 0 "2 are not seen" t --all wait --timeout 5
    grep -q "8 of 8 devices succeeded" <<<"$out" || { echo "$out"; exit 1; }
    expect_run 6 "PROBLEM: 10 qualifying devices are attached" t doctor
    ;;
utf8_serial)
    serial=$(printf 'CAF\xc3\x89-01')
    start_sim "$work/sim.log" --sysfs-tree "$tree" --serial "$serial"
    expect_run 0 "1  $serial  Qivra USB Debug" t list
    expect_run 0 "\"serial\": \"$serial\"" t list --json
    from_json=$(json_field devices 0 serial)
    [ "$from_json" = "$serial" ] || { echo "JSON gave '$from_json'"; exit 1; }
    expect_run 2 "connected to $serial" t -s "$from_json" kill
    ;;
control_serial)
    # A serial with an escape sequence is shown escaped, in the table and in messages.
    start_sim "$work/sim.log" --sysfs-tree "$tree" --serial "$(printf 'EV\x1b[2JIL')"
    expect_run 0 '1  EV\x1b[2JIL  Qivra USB Debug' t list
    [[ $out != *$'\x1b'* ]] || { echo "an escape reached the terminal"; exit 1; }
    expect_run 2 'connected to EV\x1b[2JIL' t kill
    expect_run 0 '"serial": "EV\u001b[2JIL"' t list --json
    ;;
progress_width)
    # The install bar on a terminal of 80 and of 40 columns: every redraw fits, so none wraps, and
    # the finished bar keeps its label.
    start_sim "$work/sim.log" --sysfs-tree "$tree" --serial CLI0008
    make_big_app 3000000
    t --quiet pack "$work/big" "$work/big.zip"
    for columns in 80 40; do
        script -qfec "stty cols $columns; $tarn --root $tree install $work/big.zip big" \
            /dev/null >"$work/tty.out"
        python3 - "$work/tty.out" "$columns" <<'PY'
import re, sys
text = open(sys.argv[1], "rb").read().decode()
columns = int(sys.argv[2])
# Status lines are printed once and may wrap; what is redrawn must not.
draws = [d for d in re.split(r"[\r\n]", text) if d.startswith(("sent [", "waiting"))]
assert draws, text
assert any(d.startswith("sent [#") and "100%" in d for d in draws), draws
for d in draws:
    assert len(d.rstrip()) < columns, (columns, d)
PY
        echo "ok: install progress fits $columns columns"
    done
    # Not a terminal: a line per tenth, for packing by bytes within the one large file too.
    expect_run 0 "packed [" t pack "$work/big" "$work/big.zip"
    [ "$(grep -c '^packed \[' <<<"$out")" -le 11 ] || { echo "more than a line per tenth"; exit 1; }
    expect_run 0 "" t --quiet install "$work/big.zip" big
    [ -z "$out" ] || { echo "--quiet printed: $out"; exit 1; }
    # A spinner with the time waited while the device takes its time to answer.
    stop_sim
    start_sim "$work/sim.log" --sysfs-tree "$tree" --serial CLI0008 --delay launch=1500
    t --quiet install "$work/big.zip" big
    script -qfec "$tarn --root $tree launch big" /dev/null >"$work/tty.out"
    grep -qF "waiting for the device's answer to launch" "$work/tty.out" ||
        { cat "$work/tty.out"; echo "no spinner"; exit 1; }
    ;;
run_stops_clean)
    # Ctrl-C, SIGTERM and a closed stdout at each phase of `run`: the temporary package is
    # removed, the application is not left running, and the exit status says what happened.
    start_sim "$work/sim.log" --sysfs-tree "$tree" --serial CLI0009 --verbose
    make_big_app 40000000
    run_until() { # SIGNAL STATUS TEXT [RUN OPTIONS...]: signal once TEXT is printed
        local signal=$1 want=$2 text=$3
        shift 3
        "$tarn" --root "$tree" run "$work/big" big "$@" >"$work/run.out" 2>&1 &
        local runner=$!
        wait_for_text "$work/run.out" "$text"
        kill "-$signal" "$runner"
        wait_exit "$runner" 15
        [ "$status" = "$want" ] || { cat "$work/run.out"; echo "FAIL: $signal at '$text': exit $status"; exit 1; }
        no_temporary_file
        nothing_running
        echo "ok: $signal at '$text' -> $want"
    }
    run_until INT 130 "packing "
    # `tarn pack` itself: stopped within a block of the large file, and no package is left.
    "$tarn" pack "$work/big" "$work/big.zip" >"$work/pack.out" 2>&1 &
    packer=$!
    wait_for_text "$work/pack.out" "packing "
    kill -INT "$packer"
    wait_exit "$packer" 15
    [ "$status" = 130 ] && grep -qF "tarn: interrupted" "$work/pack.out" ||
        { cat "$work/pack.out"; echo "pack on Ctrl-C: exit $status"; exit 1; }
    [ ! -e "$work/big.zip" ] || { echo "an interrupted pack left its package"; exit 1; }
    run_until INT 130 "installing "
    run_until TERM 143 "installing "
    run_until INT 130 "console output"
    run_until TERM 143 "console output"
    grep -qF "stopped big" "$work/run.out" || { echo "the application was not stopped"; exit 1; }
    # A closed stdout: `run | head -2` stops after two console lines; a stdout closed from the
    # start stops before anything is sent.
    set +e
    "$tarn" --root "$tree" run "$examples/hello-app" hello 2>"$work/pipe.err" | head -2 >"$work/head.out"
    status=${PIPESTATUS[0]}
    set -e
    [ "$status" = 7 ] || { cat "$work/pipe.err"; echo "run | head -2: exit $status, want 7"; exit 1; }
    [ "$(wc -l <"$work/head.out")" = 2 ] || { echo "head got: $(cat "$work/head.out")"; exit 1; }
    no_temporary_file
    nothing_running
    set +e
    "$tarn" --root "$tree" run "$work/big" big 2>"$work/pipe.err" | true
    status=${PIPESTATUS[0]}
    set -e
    [ "$status" = 7 ] || { cat "$work/pipe.err"; echo "run | true: exit $status, want 7"; exit 1; }
    no_temporary_file
    nothing_running
    # --output or stdout on a full disk: exit 7, the application stopped.
    expect_run 7 "writing /dev/full failed" t run "$examples/hello-app" hello --output /dev/full
    nothing_running
    set +e
    "$tarn" --root "$tree" run "$examples/hello-app" hello >/dev/full 2>"$work/full.err"
    status=$?
    set -e
    [ "$status" = 7 ] && grep -qF "standard output failed" "$work/full.err" ||
        { cat "$work/full.err"; echo "stdout on /dev/full: exit $status"; exit 1; }
    no_temporary_file
    nothing_running
    set +e
    "$tarn" --root "$tree" list >/dev/full 2>/dev/null
    status=$?
    set -e
    [ "$status" = 7 ] || { echo "list >/dev/full: exit $status"; exit 1; }
    ;;
delayed_answer)
    # The device takes 10 minutes to answer the launch: Ctrl-C still ends `run` at once (the
    # link is closed under the waiting request), and what it launched is stopped.
    start_sim "$work/sim.log" --sysfs-tree "$tree" --serial CLI0010 --delay launch=600000 \
        --delay install=1000
    "$tarn" --root "$tree" run "$examples/hello-app" hello >"$work/run.out" 2>&1 &
    runner=$!
    # Installed from a file that has no name left: a run killed now leaves nothing in TMPDIR.
    wait_for_text "$work/run.out" "installing"
    no_temporary_file
    wait_for_text "$work/run.out" "installed hello"
    sleep 0.5
    kill -INT "$runner"
    wait_exit "$runner" 10
    [ "$status" = 130 ] || { cat "$work/run.out"; echo "exit $status, want 130"; exit 1; }
    grep -qF "stopped hello" "$work/run.out" || { cat "$work/run.out"; echo "not stopped"; exit 1; }
    no_temporary_file
    nothing_running
    # The same for a plain launch, and for SIGTERM.
    "$tarn" --root "$tree" launch hello >"$work/launch.out" 2>&1 &
    runner=$!
    wait_for_text "$work/launch.out" "connected to"
    sleep 0.5
    kill -TERM "$runner"
    wait_exit "$runner" 10
    [ "$status" = 143 ] || { cat "$work/launch.out"; echo "exit $status, want 143"; exit 1; }
    nothing_running
    ;;
console_follow)
    # console --follow across an unplug (the simulator stops, taking its device away) and a
    # replug (a new one with the same serial): the lines of both, each gap marked in the output
    # and in the appended copy, and only Ctrl-C ends it. Lines typed into a simulator's stdin
    # reach the host as console messages.
    mkfifo "$work/in1" "$work/in2"
    exec 3<>"$work/in1" 4<>"$work/in2"
    printf 'kept from before\n' >"$work/console.log"
    mkdir -p "$tree/sys/bus/usb/devices" "$tree/dev"
    "$tarn" --root "$tree" console --follow --timestamp=wall --output "$work/console.log" --append \
        >"$work/follow.out" 2>"$work/follow.err" &
    follower=$!
    wait_for_text "$work/follow.err" "waiting for a device"
    sim_input=$work/in1 start_sim "$work/sim1.log" --sysfs-tree "$tree" --serial FOLLOW01
    wait_for_text "$work/follow.err" "following the device"
    echo "first life" >&3
    wait_for_text "$work/follow.out" "first life"
    stop_sim
    wait_for_text "$work/follow.out" "the device was unplugged; waiting for the device ---"
    sim_input=$work/in2 start_sim "$work/sim2.log" --sysfs-tree "$tree" --serial FOLLOW01
    wait_for_text "$work/follow.out" "connected again to FOLLOW01"
    echo "second life" >&4
    wait_for_text "$work/follow.out" "second life"
    kill -INT "$follower"
    wait_exit "$follower" 10
    [ "$status" = 130 ] || { cat "$work/follow.err"; echo "console --follow on Ctrl-C: $status"; exit 1; }
    python3 - "$work/follow.out" "$work/console.log" <<'PY'
import re, sys
out = open(sys.argv[1]).read()
stamp = r"\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d\] "
iso = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d"
lines = out.splitlines()
assert re.fullmatch(stamp + "first life", lines[0]), lines
assert re.fullmatch("--- tarn: link lost at " + iso + ": the device was unplugged; waiting for the device ---", lines[1]), lines
assert re.fullmatch("--- tarn: connected again to FOLLOW01 on .*/dev/ttySIM0 at " + iso + r", after \d+\.\d s ---", lines[2]), lines
assert re.fullmatch(stamp + "second life", lines[3]) and len(lines) == 4, lines
assert open(sys.argv[2]).read() == "kept from before\n" + out
PY
    ;;
request_limit)
    # Answers of the wrong type are no answer, and the keepalives go on, so the library would
    # wait for ever: tarn's time limit ends each request and names it and the limit.
    start_sim "$work/sim.log" --sysfs-tree "$tree" --serial CLI0012 --response-type 99
    expect_run 4 "tarn: stopping the application: no answer from the device within 1.0 s, so tarn closed the link" \
        t kill --timeout 1
    t --quiet pack "$examples/hello-app" "$work/hello.zip"
    expect_run 4 "tarn: installing hello: no answer from the device within 0.5 s" \
        t install "$work/hello.zip" hello --timeout 0.5
    expect_run 4 '"error": "install: no answer within 0.5 s"' \
        t --json install "$work/hello.zip" hello --timeout 0.5
    ;;
shell_loop)
    # `while :; do tarn ...; done` on a terminal ends at one Ctrl-C, whatever tarn is doing: tarn
    # cleans up, then ends by the signal itself, so the shell stops the loop. Each case: the
    # device (LOOP01 answers at once, LOOP02 never answers a kill), the text after which Ctrl-C
    # is typed, its delay, and the command.
    make_big_app 40000000
    loop_ends() { # DEVICE TEXT DELAY COMMAND...
        local device=$1 text=$2 delay=$3
        shift 3
        set +e
        "$here/on_pty.py" "$text" "$delay" bash -c 'while :; do "$@"; done' loop \
            "$tarn" --root "$tree" -s "$device" "$@" >"$work/loop.out" 2>&1
        status=$?
        set -e
        [ "$status" = 130 ] || { cat "$work/loop.out"; echo "FAIL: loop of $* at '$text': $status"; exit 1; }
        [ "$(grep -c "tarn: interrupted" "$work/loop.out")" = 1 ] ||
            { cat "$work/loop.out"; echo "FAIL: not one interrupted tarn in the loop of $*"; exit 1; }
        echo "ok: one Ctrl-C ends the loop of tarn $* at '$text'"
    }
    mkdir -p "$tree/sys/bus/usb/devices" "$tree/dev"
    loop_ends LOOP01 "waiting for device LOOP01" 0.3 --wait console
    start_sim "$work/sim1.log" --sysfs-tree "$tree" --serial LOOP01
    start_sim "$work/sim2.log" --sysfs-tree "$tree" --serial LOOP02 --device-number 2 \
        --delay kill=600000
    loop_ends LOOP01 "packing " 0 run "$work/big" big
    no_temporary_file
    loop_ends LOOP02 "connected to" 0.5 kill
    grep -qF "stopping the application was cut short before the device answered; the device may still carry it out" \
        "$work/loop.out" || { cat "$work/loop.out"; echo "FAIL: no word on the cut request"; exit 1; }
    loop_ends LOOP01 "console output" 0.3 --wait console
    loop_ends LOOP02 "stopping hello" 0.3 run "$examples/hello-app" hello --seconds 0.5
    no_temporary_file
    ;;
devsim_tree)
    # The simulator removes its device from the tree when it stops, refuses a device number
    # a live simulator holds, and takes over what a killed one left.
    "$devsim" --version | grep -q "^tarn-devsim [0-9]"
    start_sim "$work/sim.log" --sysfs-tree "$tree" --serial TREE01
    expect_run 1 "already holds device 1 of tarn-devsim pid $sim_pid" \
        "$devsim" --sysfs-tree "$tree" --serial TREE02
    expect_run 0 "TREE01" t list
    stop_sim
    expect_run 0 "no device is listed" t list
    [ ! -e "$tree/dev/ttySIM0" ] || { echo "port link left behind"; exit 1; }
    start_sim "$work/sim.log" --sysfs-tree "$tree" --serial TREE03
    kill -9 "$sim_pid"
    wait "$sim_pid" 2>/dev/null || true
    start_sim "$work/sim.log" --sysfs-tree "$tree" --serial TREE04 --verbose
    expect_run 0 "TREE04" t list
    # TARN_DEVICE_ROOT names the tree as --root does, how the device is attached included.
    by_option=$(t --json list -l)
    by_variable=$(TARN_DEVICE_ROOT=$tree "$tarn" --json list -l)
    [ "$by_option" = "$by_variable" ] && [[ $by_option == *'"transport": "usb"'* ]] ||
        { echo "--root: $by_option"; echo "TARN_DEVICE_ROOT: $by_variable"; exit 1; }
    expect_run 2 "device result 0x00000013" t kill
    grep -qF "tarn-devsim: request 1 kill: answer 0x00000013 (type 8)" "$work/sim.log" ||
        { cat "$work/sim.log"; echo "request not logged"; exit 1; }
    ;;
help)
    # Off a terminal the help is 80 columns wide; `tarn help COMMAND` is the command's --help, and
    # the program is named as it was typed, without its folder.
    for command in "" $("$tarn" completion markdown | sed -n 's/^| `\([a-z]*\)` | |.*/\1/p'); do
        "$tarn" help $command >"$work/help.txt"
        awk -v c="$command" 'length > 80 { print "help " c ": " length " columns: " $0; bad = 1 }
                             END { exit bad }' "$work/help.txt"
        [ -z "$command" ] || cmp -s "$work/help.txt" <("$tarn" "$command" --help) ||
            { echo "tarn help $command is not tarn $command --help"; exit 1; }
    done
    expect_run 0 "Usage: tarn launch [OPTIONS] NAME [ARGS...]" "$tarn" help launch
    grep -qF "  --timestamp[=wall]  prefix each console line" <<<"$out" &&
        grep -qF "(with --keep-link only)" <<<"$out" ||
        { echo "launch's help: $out"; exit 1; }
    expect_run 3 "tarn: unknown command 'lanch'; did you mean 'launch'?" "$tarn" help lanch
    # On a terminal, as wide as the terminal.
    python3 - "$tarn" <<'PY'
import fcntl, os, pty, struct, sys, termios
pid, fd = pty.fork()
if pid == 0:
    # Sized before tarn starts: set from the parent, the size could come after tarn asked.
    fcntl.ioctl(1, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 50, 0, 0))
    os.execv(sys.argv[1], [sys.argv[1], "help", "run"])
out = b""
while True:
    try:
        data = os.read(fd, 65536)
    except OSError:
        break
    if not data:
        break
    out += data
os.waitpid(pid, 0)
lines = out.decode().replace("\r", "").splitlines()
assert any(line.startswith("Usage: tarn run") for line in lines), out
wide = [line for line in lines if len(line) > 50]
assert not wide, wide
assert max(len(line) for line in lines) > 40, lines  # wrapped to the terminal, not narrower
PY
    # The man page, from the same definition: clean for groff, every command in it.
    "$tarn" help --man >"$work/tarn.1"
    warnings=$(groff -man -Tutf8 -ww -z "$work/tarn.1" 2>&1)
    [ -z "$warnings" ] || { echo "groff: $warnings"; exit 1; }
    page=$(MANWIDTH=80 man -l "$work/tarn.1" 2>/dev/null)
    for word in "tarn launch [OPTIONS] NAME [ARGS...]" "--timestamp[=wall]" "TARN_SERIAL" \
        "EXIT STATUS" "tarn help [OPTIONS] [COMMAND]"; do
        grep -qF -- "$word" <<<"$page" || { echo "man page lacks $word"; exit 1; }
    done
    ;;
completion)
    for shell in bash zsh fish powershell; do
        "$tarn" completion "$shell" >"$work/completion.$shell"
        for word in list wait pack install uninstall launch kill console run doctor codes \
            completion --keep-link --watch --serial --json; do
            # (fish names a long option without its dashes.)
            grep -qF -- "${word#--}" "$work/completion.$shell" || { echo "$shell lacks $word"; exit 1; }
        done
    done
    bash -n "$work/completion.bash"
    # In bash: the commands, then a command's own options.
    got=$(bash -c 'source "$1"; COMP_WORDS=(tarn la); COMP_CWORD=1; _tarn; echo "${COMPREPLY[*]}"
                   COMP_WORDS=(tarn launch --ke); COMP_CWORD=2; _tarn; echo "${COMPREPLY[*]}"' \
          _ "$work/completion.bash")
    [ "$got" = $'launch\n--keep-link' ] || { echo "bash completion gave: $got"; exit 1; }
    # The serials for -s (as listed with the --root on the line), the shells for `completion`,
    # the choices of an option, a command found after the value of -s, and a value given only as
    # --option=VALUE (bash splits the word at the '=').
    start_sim "$work/sim.log" --sysfs-tree "$tree" --serial COMP0001
    start_sim "$work/sim2.log" --sysfs-tree "$tree" --serial COMP0002 --device-number 2
    complete_with() { # WORDS...: completes the last word
        bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _tarn
                 echo "${COMPREPLY[*]}"' _ "$work/completion.bash" "$@"
    }
    while IFS='|' read -r want words; do
        read -ra words <<<"$words"
        [ "${words[-1]}" = '""' ] && words[-1]=
        got=$(complete_with "${words[@]}")
        [ "$got" = "$want" ] || { echo "bash completion of '${words[*]}' gave '$got', want '$want'"; exit 1; }
    done <<EOF
COMP0001 COMP0002|$tarn --root $tree -s ""
COMP0002|$tarn --root $tree kill --serial COMP0002
bash|$tarn completion ba
bash zsh fish powershell markdown|$tarn completion ""
32 64|$tarn doctor --host-bits ""
kill|$tarn -s COMP0001 ki
relative wall|tarn console --timestamp =
wall|tarn run --timestamp = w
|tarn --wait = ""
EOF
    # Each command's help lists the global options; `devices` is `list`, which fits 80 columns
    # and shows the ID (and the transport) only with -l.
    expect_run 0 "Global options (before or after the command)" "$tarn" kill --help
    grep -qF -- "-s, --serial DEVICE" <<<"$out" || { echo "no -s in the command's help"; exit 1; }
    expect_run 0 "2  COMP0002  Qivra USB Debug  $tree/dev/ttySIM1" t devices
    [[ $out != *00000000000000000000000000000000* ]] || { echo "ID in the short table"; exit 1; }
    expect_run 0 "#  SERIAL    KIND             PORT" t list
    expect_run 0 "#  SERIAL    KIND             PORT" t list -l
    grep -qE "^1  COMP0001  Qivra USB Debug  $tree/dev/ttySIM0 +[0-9A-Fa-f]{32} +(USB|-)\$" <<<"$out" ||
        { echo "no ID and transport with -l"; exit 1; }
    # The installed script loads through bash-completion's own loader, as a shell would.
    mkdir -p "$work/share/bash-completion/completions"
    cp "$work/completion.bash" "$work/share/bash-completion/completions/tarn"
    got=$(XDG_DATA_DIRS=$work/share bash -c 'source /usr/share/bash-completion/bash_completion
        __load_completion tarn && complete -p tarn')
    [[ $got == "complete -F _tarn tarn" ]] || { echo "bash-completion loaded: $got"; exit 1; }
    # fish itself completes from its script: commands, a command's options, --timestamp=, the
    # serials (with the --root on the line), and a command after the value of -s.
    "$tarn" completion fish >"$work/completion.fish"
    fish_complete() {
        fish -c 'source $argv[1]; complete -C $argv[2]' "$work/completion.fish" "$1" |
            cut -f1 | tr '\n' ' '
    }
    while IFS='|' read -r want line; do
        got=$(fish_complete "$line")
        [ "$got" = "$want" ] || { echo "fish completion of '$line' gave '$got', want '$want'"; exit 1; }
    done <<EOF
console |tarn con
--keep-link |tarn launch --ke
--timestamp=relative --timestamp=wall |tarn console --timestamp=
COMP0001 COMP0002 |$tarn --root $tree -s 
kill |$tarn -s COMP0001 ki
bash fish markdown powershell zsh |tarn completion 
launch |tarn help la
EOF
    # zsh: its syntax, and descriptions that keep their colons and quotes. An interactive zsh on
    # a pty lists an option with its description, and --timestamp='s values.
    zsh -n "$work/completion.zsh"
    cat >"$work/zcomplete.zsh" <<'ZSH'
zmodload zsh/zpty
zpty z "TERM=dumb zsh -f -i"
zpty -w z "PS1='> '; autoload -U compinit; compinit -u -D; source ${(q)1}"
zpty -w z $'tarn console --se\t\t'
zpty -r z out '*--seconds*-- stop streaming after S seconds ?0 or left out: no limit?*' &&
    print listed
zpty -w z $'\C-u'
zpty -w z $'tarn console --timestamp=\t\t'
zpty -r z out '*relative*wall*' && print values
zpty -d z
ZSH
    got=$(timeout 20 zsh -f "$work/zcomplete.zsh" "$work/completion.zsh" | tr '\n' ' ' || true)
    [ "$got" = "listed values " ] || { echo "zsh completion gave '$got'"; exit 1; }
    grep -qF "'--seconds[stop streaming after S seconds (0 or left out: no limit)]:S: '" \
        "$work/completion.zsh" || { echo "zsh: --seconds description mangled"; exit 1; }
    grep -qF "'--version[print tarn'\\''s version and exit]'" "$work/completion.zsh" ||
        { echo "zsh: a quote in a description is not escaped"; exit 1; }
    grep -qF ":(relative wall)'" "$work/completion.zsh" && grep -qF "'--timestamp=-[" "$work/completion.zsh" ||
        { echo "zsh: no --timestamp=VALUE completion"; exit 1; }
    expect_run 3 "SHELL: tcsh not in" "$tarn" completion tcsh
    expect_run 0 '"script": "# bash completion' "$tarn" --json completion bash
    ;;
*)
    echo "unknown case $case_name"
    exit 2
    ;;
esac
