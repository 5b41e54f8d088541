#!/usr/bin/env bash
# wine_devsim.sh BITS TARN_EXE HOST_EXAMPLE_EXE DLL DEVSIM EXAMPLES NEEDS_DEPENDENCY_DLL
# REQUEST_LIMIT_EXE: tarn.exe and the C examples under Wine, against a simulated device registered as a USB device with
# a COM port in the test prefix. DEVSIM is the native simulator (the linux preset builds it);
# without it the test is skipped (77).
set -euo pipefail
bits=$1 tarn=$2 example=$3 dll=$4 devsim=$5 examples=$6 needs_dependency=$7 request_limit=$8
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
scripts=$root/scripts
if [ ! -x "$devsim" ]; then
    echo "no native tarn-devsim at $devsim (build the linux preset first); skipped"
    exit 77
fi
source "$here/../support/sim.sh"
source "$here/cli_sim.sh"
work=$(mktemp -d)
trap 'stop_all_sims; rm -rf "$work"' EXIT
serial=CLIW$bits
port=COM$((40 + bits / 32))
# Cooked, as a freshly plugged USB tty starts: the DLL must set the line's mode itself.
start_sim "$work/sim.log" --register-wine "${TARN_WINEPREFIX:-$root/build/wineprefix}" \
    --serial "$serial" --com-port "$port" --pty-mode cooked
# The simulator says where it registered the device.
grep -qF "tarn-devsim: Windows port $port (USB device $serial in the Wine prefix /" "$work/sim.log" ||
    { cat "$work/sim.log"; echo "no registration line"; exit 1; }
w() { "$scripts/wine-run.sh" "$tarn" -s "$serial" "$@"; }
# tarn.exe's temporary packages (GetTempFileNameA: tarNNNN.tmp in the user's Temp folder) made
# after this point must all be gone again.
touch "$work/stamp"
no_temporary_package() {
    local left
    left=$(find "${TARN_WINEPREFIX:-$root/build/wineprefix}/drive_c/users" -name 'tar*.tmp' \
        -newer "$work/stamp" 2>/dev/null)
    [ -z "$left" ] || { echo "temporary package left: $left"; exit 1; }
}

# The help names the program as typed, without its folder or .exe, in 80 columns.
expect_run 0 "Usage: tarn [OPTIONS] COMMAND [ARGS...]" "$scripts/wine-run.sh" "$tarn" --help
expect_run 0 "Usage: tarn run [OPTIONS] DIR NAME [ARGS...]" "$scripts/wine-run.sh" "$tarn" help run
awk 'length > 80 { print "help: " length " columns: " $0; bad = 1 } END { exit bad }' <<<"$out"
# tarn.exe carries a version resource, as the DLLs do, with the version it prints.
version=$("$scripts/wine-run.sh" "$tarn" --version | tr -d '\r')
python3 - "$tarn" "${version#tarn }" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
def value(key):
    at = data.find(key.encode("utf-16-le") + b"\0\0")
    assert at >= 0, "no " + key + " in the version resource"
    text = data[at + 2 * len(key) + 2:]
    while text[:2] == b"\0\0":  # padding to the next 32-bit boundary
        text = text[2:]
    end = next(i for i in range(0, len(text), 2) if text[i:i + 2] == b"\0\0")
    return text[:end].decode("utf-16-le")
assert value("ProductVersion") == sys.argv[2], value("ProductVersion")
assert value("OriginalFilename") == "tarn.exe", value("OriginalFilename")
PY
expect_run 0 "Hello, tarn!" w run "$examples/hello-app" hello --seconds 1
grep -qxF "stopped hello" <<<"$out" || { echo "no kill"; exit 1; }
grep -qF "sent [" <<<"$out" || { echo "no install progress"; exit 1; }
expect_run 3 "no package $work/missing.zip: the file does not exist" \
    w install "$work/missing.zip" hello
expect_run 5 'no listed device matches "NOPE"' "$scripts/wine-run.sh" "$tarn" -s NOPE kill
expect_run 2 '"hex": "0x00000013"' w --json kill
# A closed stdout: `run | head -2` ends with exit 7 and the application stopped.
set +e
"$scripts/wine-run.sh" "$tarn" -s "$serial" run "$examples/hello-app" hello 2>"$work/pipe.err" |
    head -2 >"$work/head.out"
status=${PIPESTATUS[0]}
set -e
[ "$status" = 7 ] && tr -d '\r' <"$work/pipe.err" | grep -qxF "stopped hello" ||
    { cat "$work/pipe.err"; echo "run | head -2 under Wine: exit $status, want 7"; exit 1; }
expect_run 2 "device result 0x00000013" w kill
no_temporary_package
other=$((96 - bits))
expect_run 6 "a $other-bit host gets Windows error 193" w doctor --dll "$dll" --host-bits "$other"
# The doctor loads a DLL of its own width: this one loads and has the nine exports.
expect_run 0 "; a $bits-bit host loads it" w doctor --dll "$dll"
grep -qF "the link to \\\\.\\$port opens" <<<"$out" || { echo "link not checked"; exit 1; }
expect_run 6 "lacks nuboDevListDevices" w doctor --dll 'C:\windows\system32\version.dll'
expect_run 3 "no such file" w doctor --dll "$work/missing.dll"
# A DLL whose dependency is not beside it (nor beside tarn.exe): Windows error 126.
mkdir "$work/alone"
cp "$tarn" "$needs_dependency" "$work/alone/"
expect_run 6 "Windows error 126 (ERROR_MOD_NOT_FOUND)" "$scripts/wine-run.sh" \
    "$work/alone/$(basename "$tarn")" -s "$serial" doctor --dll "$work/alone/$(basename "$needs_dependency")"

# Ctrl-C in the console of tarn.exe while it waits for a device that takes 10 minutes to answer:
# exit 130 at once (the link is closed under the waiting request), as natively.
delayed=CLID$bits
start_sim "$work/sim-delayed.log" --register-wine "${TARN_WINEPREFIX:-$root/build/wineprefix}" \
    --serial "$delayed" --com-port "COM$((50 + bits / 32))" --delay launch=600000
"$scripts/wine-run.sh" "$tarn" -s "$serial" --quiet pack "$examples/hello-app" "$work/hello.zip"
"$scripts/wine-run.sh" "$tarn" -s "$delayed" --quiet install "$work/hello.zip" hello
set +e
"$here/on_pty.py" "waiting for the device's answer" 0.5 \
    "$scripts/wine-run.sh" "$tarn" -s "$delayed" launch hello >"$work/ctrlc.out" 2>&1
status=$?
set -e
[ "$status" = 130 ] && tr -d ' ' <"$work/ctrlc.out" | grep -qF "tarn:interrupted" ||
    { cat "$work/ctrlc.out"; echo "Ctrl-C under Wine: exit $status, want 130"; exit 1; }
expect_run 2 "device result 0x00000013" "$scripts/wine-run.sh" "$tarn" -s "$delayed" kill
stop_sim

# A device that keeps the link alive but never answers (every answer has the wrong type): tarn's
# --timeout and the request_limit example's watchdog thread both end the waiting request.
silent=CLIL$bits
start_sim "$work/sim-silent.log" --register-wine "${TARN_WINEPREFIX:-$root/build/wineprefix}" \
    --serial "$silent" --com-port "COM$((60 + bits / 32))" --response-type 99
expect_run 4 "tarn: stopping the application: no answer from the device within 1.0 s" \
    "$scripts/wine-run.sh" "$tarn" -s "$silent" kill --timeout 1
mkdir "$work/limit"
cp "$request_limit" "$dll" "$work/limit/"
expect_run 2 "kill: no answer within 1 s; ended by disconnecting (0xFFFFFFFF)" \
    "$scripts/wine-run.sh" "$work/limit/$(basename "$request_limit")" 1 "$silent"
stop_sim

# console --follow across an unplug and a replug: the simulator stops (its COM port and USB
# device leave the prefix) and a new one registers the same serial on the same port. tarn.exe
# runs on a pty, so that Ctrl-C (typed once the second line came) ends it; the lines go to the
# --output copy, which is watched. A line typed before the link is up is lost, so it is typed
# until it arrives.
followed=CLIF$bits
follow_port=COM$((70 + bits / 32))
mkfifo "$work/in1" "$work/in2"
exec 3<>"$work/in1" 4<>"$work/in2"
sim_input=$work/in1 start_sim "$work/sim-f1.log" \
    --register-wine "${TARN_WINEPREFIX:-$root/build/wineprefix}" --serial "$followed" \
    --com-port "$follow_port"
"$here/on_pty.py" "second life" 0.2 "$scripts/wine-run.sh" "$tarn" -s "$followed" console \
    --follow --output "$work/follow.log" >"$work/follow.out" 2>&1 &
follower=$!
type_until_copied() { # FD TEXT
    for _ in $(seq 150); do
        echo "$2" >&"$1"
        grep -qF "$2" "$work/follow.log" 2>/dev/null && return 0
        sleep 0.2
    done
    cat "$work/follow.log"
    echo "FAIL: '$2' never reached console --follow"
    exit 1
}
type_until_copied 3 "first life"
stop_sim
wait_for_text "$work/follow.log" "the device was unplugged; waiting for the device ---"
sim_input=$work/in2 start_sim "$work/sim-f2.log" \
    --register-wine "${TARN_WINEPREFIX:-$root/build/wineprefix}" --serial "$followed" \
    --com-port "$follow_port"
wait_for_text "$work/follow.log" "connected again to $followed"
type_until_copied 4 "second life"
wait_exit "$follower" 40
[ "$status" = 130 ] || { cat "$work/follow.out"; echo "console --follow under Wine: $status"; exit 1; }
stop_sim

# The C host example: LoadLibraryA of the DLL beside it, then the nine exports.
cp "$example" "$dll" "$work/"
cd "$work"
expect_run 0 "kill: 0x00000000" "$scripts/wine-run.sh" "./$(basename "$example")" \
    "$examples/hello-app" hello "$serial"
grep -qxF "Hello, tarn!" <<<"$out" || { echo "no console output from the example"; exit 1; }

# A rack of two COM ports: tarn.exe starts itself once per device (CreateProcess) and tags each
# line; then one Ctrl-C, passed on to each worker, stops the application on both.
stop_all_sims
for n in 1 2; do
    start_sim "$work/rack$n.log" --register-wine "${TARN_WINEPREFIX:-$root/build/wineprefix}" \
        --serial "RACK$bits-$n" --com-port "COM$((80 + 2 * (bits / 32) + n))"
done
expect_run 0 "2 of 2 devices succeeded" "$scripts/wine-run.sh" "$tarn" --all run \
    "$examples/hello-app" hello --seconds 1
for n in 1 2; do
    for line in "Hello, tarn!" "stopped hello"; do
        grep -qxF "RACK$bits-$n  $line" <<<"$out" || { echo "RACK$bits-$n: no '$line'"; exit 1; }
    done
done
set +e
"$here/on_pty.py" "RACK$bits-2  hello-app done" 0.5 "$scripts/wine-run.sh" "$tarn" --all run \
    "$examples/hello-app" hello >"$work/rack.out" 2>&1
status=$?
set -e
tr -d '\r' <"$work/rack.out" >"$work/rack.txt"
[ "$status" = 130 ] || { cat "$work/rack.txt"; echo "rack Ctrl-C under Wine: exit $status"; exit 1; }
# On a console each device's status is a line redrawn in place: the summary says the rest.
for n in 1 2; do
    grep -qE "^RACK$bits-$n +interrupted \(130\)" "$work/rack.txt" ||
        { cat "$work/rack.txt"; echo "RACK$bits-$n: not stopped"; exit 1; }
    expect_run 2 "device result 0x00000013" "$scripts/wine-run.sh" "$tarn" -s "RACK$bits-$n" kill
done
no_temporary_package
stop_all_sims
