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
    start_sim "$work/sim.log" --sysfs-tree "$tree" --serial CLI0001
    expect_run 0 "1  CLI0001  Qivra USB Debug  $tree/dev/ttySIM0" t list
    expect_run 0 '"serial": "CLI0001", "kind": 1' t list --json
    [ "$(json_field version)" = 1 ] && [ "$(json_field devices 0 index)" = 1 ]
    expect_run 0 "packed $work/hello.zip" t pack "$examples/hello-app" "$work/hello.zip"
    expect_run 0 "packed Application/console.txt" t --verbose pack "$examples/hello-app" \
        "$work/hello.zip"
    expect_run 0 "installed hello" t install "$work/hello.zip" hello
    expect_run 0 "launched hello" t -s CLI0001 launch hello --option1 7 --option2 0xff
    expect_run 0 "stopped the running application" t kill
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
    expect_run 1 "cannot create package (0x80010008)" \
        t pack "$examples/hello-app" "$work/no/such/dir/x.zip"
    # Files named on the command line are checked before anything is sent: exit 3.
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
    expect_run 3 "tarn: NAME: must not be empty" t uninstall ""
    expect_run 3 "tarn: unknown command 'instal'; did you mean 'install'?" t instal x.zip hello
    expect_run 3 "tarn: a command is required" t
    expect_run 3 "--seconds requires --keep-link" t launch hello --seconds 3
    for bad in nan inf -1 1e309 100000000; do
        expect_run 3 "--seconds: expects a number of seconds from 0 to 604800 (a week), got $bad" \
            t console --seconds "$bad"
    done
    expect_run 3 "--root $work/nowhere: no such folder" "$tarn" --root "$work/nowhere" list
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
    grep -q "tarn: the link dropped" "$work/run.out" && [ "$status" = 4 ] ||
        { cat "$work/run.out"; echo "exit $status, want 4"; exit 1; }
    grep -q "hello-app done" "$work/run.out" || { echo "console lines missing"; exit 1; }
    no_temporary_file
    ;;
wait_for_device)
    mkdir -p "$tree/sys/bus/usb/devices" "$tree/dev"
    expect_run 5 "no device was ready within 0:01" t wait --timeout 1
    # The device appears 2 s after the command started: wait, --wait and --wait=S all get it.
    "$tarn" --root "$tree" wait --timeout 20 >"$work/wait.out" 2>&1 &
    waiter=$!
    "$tarn" --root "$tree" --wait=20 install "$work/missing.zip" hello >"$work/early.out" 2>&1 &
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
    start_sim "$work/sim2.log" --sysfs-tree "$tree" --serial TWO0002 --device-number 2
    expect_run 5 "2 devices are listed; name one with -s" t kill
    grep -qF "1  TWO0001" <<<"$out" && grep -qF "2  TWO0002" <<<"$out" ||
        { echo "serials not listed"; exit 1; }
    expect_run 5 "2 devices are listed" t run "$examples/hello-app" hello
    no_temporary_file
    # A serial, an index, a port (in full or by name), or TARN_SERIAL.
    expect_run 2 "connected to TWO0002" t -s TWO0002 kill
    expect_run 2 "connected to TWO0002" t -s 2 kill
    expect_run 2 "connected to TWO0001" t kill -s ttySIM0
    expect_run 2 "connected to TWO0002" t -s "$tree/dev/ttySIM1" kill
    expect_run 2 "connected to TWO0001" env TARN_SERIAL=TWO0001 "$tarn" --root "$tree" kill
    expect_run 2 "connected to TWO0002" env TARN_SERIAL=TWO0001 "$tarn" --root "$tree" -s 2 kill
    expect_run 5 'no listed device matches "3"' t -s 3 kill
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
    # The install bar on a terminal of 80 and of 40 columns: every redraw fits, so none wraps.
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
draws = [d for d in re.split(r"[\r\n]", text) if d.startswith(("[", "waiting"))]
assert draws, text
assert any("100%" in d for d in draws), draws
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
    start_sim "$work/sim.log" --sysfs-tree "$tree" --serial CLI0010 --delay launch=600000
    "$tarn" --root "$tree" run "$examples/hello-app" hello >"$work/run.out" 2>&1 &
    runner=$!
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
    expect_run 2 "device result 0x00000013" t kill
    grep -qF "tarn-devsim: request 1 kill: answer 0x00000013 (type 8)" "$work/sim.log" ||
        { cat "$work/sim.log"; echo "request not logged"; exit 1; }
    ;;
completion)
    for shell in bash zsh powershell; do
        "$tarn" completion "$shell" >"$work/completion.$shell"
        for word in list wait pack install uninstall launch kill console run doctor codes \
            completion --keep-link --watch --serial --json; do
            grep -qF -- "$word" "$work/completion.$shell" || { echo "$shell lacks $word"; exit 1; }
        done
    done
    bash -n "$work/completion.bash"
    # In bash: the commands, then a command's own options.
    got=$(bash -c 'source "$1"; COMP_WORDS=(tarn la); COMP_CWORD=1; _tarn; echo "${COMPREPLY[*]}"
                   COMP_WORDS=(tarn launch --ke); COMP_CWORD=2; _tarn; echo "${COMPREPLY[*]}"' \
          _ "$work/completion.bash")
    [ "$got" = $'launch\n--keep-link' ] || { echo "bash completion gave: $got"; exit 1; }
    if command -v zsh >/dev/null; then zsh -n "$work/completion.zsh"; fi
    expect_run 3 "SHELL: fish not in" "$tarn" completion fish
    expect_run 0 '"script": "# bash completion' "$tarn" --json completion bash
    ;;
*)
    echo "unknown case $case_name"
    exit 2
    ;;
esac
