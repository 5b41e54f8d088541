#!/usr/bin/env bash
# wine.sh BIN SOURCE: both Windows DLLs under Wine on a real USB stack. Runs as root inside the
# machine of `scripts/usb-vm.sh --wine`: a configfs CDC-ACM gadget on dummy_hcd is /dev/ttyACM0
# for the guest's kernel, the native tarn-devsim of BIN plays the device on /dev/ttyGS0, and the
# 64- and 32-bit programs (usb_probe.exe, tarn.exe) of the folders the machine's env file names
# run in the test prefix, seen through the guest's throw-away root overlay. Each check prints
# PASS or FAIL; the exit status is 1 when one failed.
set -uo pipefail
shopt -s inherit_errexit
bin=$1 source=$2
here=$source/tests/usb_vm
devsim=$bin/tarn-devsim
# USB_VM_WIN64, USB_VM_WIN32 (the programs' folders) and USB_VM_WINEPREFIX.
source /run/usb-vm/env
source "$here/gadgets.sh"
source "$source/tests/support/sim.sh"
source "$here/checks.sh"
work=$(mktemp -d)
export TARN_WINEPREFIX=$USB_VM_WINEPREFIX WINEPREFIX=$USB_VM_WINEPREFIX WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
port=COM7
serial=QIVRA001
wine_run=$source/scripts/wine-run.sh

windows_path() { printf 'Z:%s' "${1//\//\\}"; }
programs() { if [ "$1" = 64 ]; then echo "$USB_VM_WIN64"; else echo "$USB_VM_WIN32"; fi; }
probe() {
    local bits=$1
    shift
    limit "$wine_run" "$(programs "$bits")/usb_probe.exe" "$@"
}

# The prefix's port follows the node the device came back as.
relink() { ln -sfn "/dev/$(gadget_tty qivra)" "$WINEPREFIX/dosdevices/${port,,}"; }

# A fresh device whose port another program left cooked, with software flow control both ways,
# as a terminal program would: the DLL must make it carry every byte.
fresh_cooked_port() {
    gadget_renew qivra
    relink
    limit stty -F "/dev/$(gadget_tty qivra)" sane ixon ixoff
}

# The device comes back while a Windows program waits for it: the simulator is there before the
# program can send (its bytes would wait in the port for a reader, and a mode change with them).
# A freshly plugged port is cooked with IXON, as the kernel's default.
device_back() {
    gadget_renew qivra
    start_device qivra
    relink
}

# The server must not take the COM port as its controlling terminal: it runs in a session that
# already has one. Its pid is where scripts/wine-run.sh looks, so no second one is started.
setup_wine() {
    # Wine keeps shared memory there; the guest's /dev has none.
    mkdir -p /dev/shm
    mountpoint -q /dev/shm || mount -t tmpfs -o mode=1777 tmpfs /dev/shm
    gadget_make qivra "$serial" "Qivra USB Debug" dummy_udc.0
    echo "  host $(gadget_plug qivra), device $(gadget_port qivra)"
    local device vidpid started
    device=$(gadget_host_device qivra)
    vidpid="VID_$(tr a-f A-F <"$device/idVendor")&PID_$(tr a-f A-F <"$device/idProduct")"
    rm -f "$WINEPREFIX.server-pid"
    started=$(now_us)
    python3 "$here/wineserver_ctty.py" >"$work/wineserver.log" 2>&1 &
    wait_until 30 eval 'compgen -G "/tmp/wine-*/server-*/socket" >/dev/null' ||
        fail "the Wine server did not start"
    (source "$source/scripts/lib/wine-env.sh" && wine_server_pid >"$WINEPREFIX.server-pid")
    [ -s "$WINEPREFIX.server-pid" ] || fail "no Wine server of the prefix runs"
    echo "  Wine server up after $((($(now_us) - started) / 1000)) ms"
    started=$(now_us)
    TARN_USB_ID=$vidpid limit "$source/scripts/wine-register-device.sh" "$serial" \
        "$(cat "$device/product")" "$port" "/dev/$(gadget_tty qivra)"
    echo "  registered $vidpid from sysfs in $((($(now_us) - started) / 1000)) ms (Wine's services start with it)"
    # Wine's own USB driver lists the gadget too, without a description: entries the DLL's
    # listing must skip, so they must be there for the listing check to mean anything.
    local own
    own=$(limit "$wine_run" reg query "HKLM\\System\\CurrentControlSet\\Enum\\USB\\$vidpid" | tr -d '\r' |
        grep -c '&.*&' || true)
    echo "  entries of Wine's own USB driver for the gadget: $own"
    [ "$own" -gt 0 ] || fail "Wine's own USB driver made no entry for the gadget"
}

# The example application with a 4 MiB random asset, and a console whose lines carry every byte
# a console message can (all but the zero that ends the callback's text; 0x0A ends each line),
# among them lines whose length, 17 and 19 bytes, is itself XON and XOFF.
make_byte_app() {
    make_app "$1" 4
    python3 - "$1/console.txt" <<'PY'
import sys
every = bytes(b for b in range(1, 256) if b != 0x0A)
with open(sys.argv[1], "wb") as f:
    f.write(b"Hello, tarn!\n" + b"x" * 16 + b"\n" + b"y" * 18 + b"\n" + every + b"\n" +
            every[::-1] + b"\n")
PY
}

# The whole link: listing, two connects, a checked 4 MiB install, console, kill, the device's
# 0x13 and 0x11 results, disconnect.
whole_link() {
    local bits=$1
    fresh_cooked_port
    make_byte_app "$work/big$bits"
    start_device qivra --result uninstall=0x11
    expect_run 0 PASSED probe "$bits" link "$serial" "$(windows_path "$work/big$bits")" \
        "$(windows_path "$work/big$bits.zip")"
    printf '%s\n' "$out" | sed 's/^/  | /'
    package_crossed "$work/big$bits.zip"
    stop_sim_within 2
}

# unplug_when BITS NAME WHEN PROBE ARGUMENTS...: the probe in the background; once WHEN succeeds
# the device is unplugged, and the probe's RESULT line must come within UNPLUG_LIMIT_MS.
unplug_when() {
    local bits=$1 name=$2 when=$3
    shift 3
    probe_log=$work/$name.out
    probe "$bits" "$@" >"$probe_log" 2>&1 &
    probe_pid=$!
    wait_until 60 "$when" || { cat "$probe_log"; fail "$name never got going"; }
    local unplugged
    unplugged=$(now_us)
    gadget_unplug qivra
    wait_until 10 grep -q '^RESULT' "$probe_log" || { cat "$probe_log"; fail "no result 10 s after the unplug"; }
    local seen
    seen=$(tr -d '\r' <"$probe_log" | awk '/^RESULT/ { for (i = 1; i < NF; i++) if ($i == "at") { print $(i + 1); exit } }')
    local took=$(((seen - unplugged) / 1000))
    echo "  unplug $name: the DLL reported it after $took ms"
    [ "$took" -lt "$UNPLUG_LIMIT_MS" ] || fail "the lost link was reported after $took ms"
    stop_sim_within 2
}

# probe_passes: the background probe ends by itself with PASSED.
probe_passes() {
    finish_within "$probe_pid" 40
    tr -d '\r' <"$probe_log" | sed 's/^/  | /'
    [ "$exit_status" = 0 ] || fail "usb_probe exited $exit_status"
}

probe_says() { grep -q "^$1" "$probe_log"; }
waiting() { probe_says WAITING; }
streaming() { probe_says STREAMING; }
installing_a_while() { host_bytes_over $((2 * 1024 * 1024)); }

# A request waits when the device goes; once it is back (a new serial function, as after a power
# cycle) the same process connects again.
unplug_waiting() {
    local bits=$1
    fresh_cooked_port
    start_device qivra --delay kill=100000000
    unplug_when "$bits" "wait$bits" waiting unplug-wait "$serial"
    wait_until 10 probe_says "WAITING FOR THE DEVICE" || { cat "$probe_log"; fail "no wait for the device"; }
    device_back
    probe_passes
    stop_sim_within 2
}

unplug_streaming() {
    local bits=$1
    fresh_cooked_port
    make_app "$work/chatty$bits" 0 2000 60
    start_device qivra --line-interval 20
    unplug_when "$bits" "console$bits" streaming unplug-console "$serial" \
        "$(windows_path "$work/chatty$bits")" "$(windows_path "$work/chatty$bits.zip")"
    probe_passes
}

unplug_installing() {
    local bits=$1
    fresh_cooked_port
    make_app "$work/huge$bits" 24
    start_device qivra
    unplug_when "$bits" "install$bits" installing_a_while unplug-install "$serial" \
        "$(windows_path "$work/huge$bits")" "$(windows_path "$work/huge$bits.zip")"
    probe_passes
}

# Another program on the port the link needs. Windows refuses a second open of a COM port; Wine
# refuses neither a Linux program's nor a second Windows program's plain open (the DLL cannot see
# either): what is checked is that they do not hang the DLL, and that the link lives on after the
# second program has opened and closed the port. A second host of the library is refused: the
# DLL claims the port for the life of its link.
port_held() {
    local bits=$1 tty
    fresh_cooked_port
    tty=$(gadget_tty qivra)
    start_device qivra
    cat "/dev/$tty" >/dev/null &
    local holder=$!
    wait_until 5 eval "ls -l /proc/$holder/fd 2>/dev/null | grep -q /dev/$tty"
    expect_run 0 PASSED probe "$bits" connect "$serial" slot
    echo "  with cat holding /dev/$tty: $(grep '^connect' <<<"$out")"
    kill "$holder"
    wait "$holder" 2>/dev/null || true
    # The first program keeps the link until its standard input ends.
    mkfifo "$work/hold$bits"
    probe "$bits" hold "$serial" <"$work/hold$bits" >"$work/hold$bits.out" 2>&1 &
    probe_pid=$! probe_log=$work/hold$bits.out
    exec 8>"$work/hold$bits"
    wait_until 30 probe_says HOLDING || { cat "$probe_log"; fail "the first program did not connect"; }
    expect_run 0 PASSED probe "$bits" connect "$serial" 0x80010007
    echo "  a second host of the library: $(grep '^connect' <<<"$out")"
    expect_run 0 "opened" probe "$bits" open "$port"
    echo "  a second Windows program: $out"
    exec 8>&-
    probe_passes
    stop_sim_within 2
}

# tarn.exe: a run with its console, and an install that waits for the device across a replug.
tarn_exe() {
    local bits=$1 tarn
    tarn="$(programs "$bits")/tarn.exe"
    fresh_cooked_port
    start_device qivra
    cd "$source"
    expect_run 0 "Hello, tarn!" limit "$wine_run" "$tarn" -s "$serial" run examples/hello-app hello --seconds 1
    stop_sim_within 2
    cd "$work"
    rm -rf hello && cp -r "$source/examples/hello-app" hello
    expect_run 0 "" limit "$wine_run" "$tarn" pack hello "hello$bits.zip"
    gadget_unplug qivra
    wait_until 5 gadget_gone qivra || fail "sysfs still shows the unplugged device"
    limit "$wine_run" "$tarn" -s "$serial" --wait=40 install "hello$bits.zip" hello >"$work/wait.out" 2>&1 &
    local pid=$!
    wait_until 30 grep -q "waiting for device" "$work/wait.out" || { cat "$work/wait.out"; fail "tarn.exe did not wait"; }
    device_back
    finish_within "$pid" 40
    tr -d '\r' <"$work/wait.out" | sed 's/^/  | /'
    [ "$exit_status" = 0 ] || fail "tarn.exe --wait install exited $exit_status"
    grep -q installed "$work/wait.out" || fail "tarn.exe --wait install did not install"
    stop_sim_within 2
}

echo "usb-vm Wine lane: kernel $(uname -r), $(nproc) CPUs, $(wine --version), prefix $WINEPREFIX"
check "Wine started, the real device registered from sysfs" setup_wine
# Nothing else can run without it.
[ ${#failed[@]} = 0 ] || { finish_checks "usb-vm Wine lane"; exit 1; }
for bits in 64 32; do
    check "$bits-bit: whole link through a port left cooked with IXON" whole_link "$bits"
    check "$bits-bit: unplug while a request waits, then connect once back" unplug_waiting "$bits"
    check "$bits-bit: unplug while the console streams" unplug_streaming "$bits"
    check "$bits-bit: unplug during an install" unplug_installing "$bits"
    check "$bits-bit: port held by a Linux and by a Windows program" port_held "$bits"
    check "$bits-bit: tarn.exe run, and --wait install across a replug" tarn_exe "$bits"
done
echo "guest memory: $(awk '/^(MemTotal|MemAvailable|Shmem):/ { printf "%s %d MiB ", $1, $2 / 1024 }' /proc/meminfo)"
finish_checks "usb-vm Wine lane"
