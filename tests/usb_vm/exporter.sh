#!/usr/bin/env bash
# exporter.sh BIN SOURCE: the exporting machine of the remote checks (scripts/usb-vm.sh --remote).
# It holds one CDC-ACM gadget, "Qivra USB Debug" with serial REMOTE01 on its own bus 1, exports
# it with usbipd and `usbip bind`, and then serves the other machine's orders
# (tests/usb_vm/remote_shell.py) until it is powered off: the functions below, run with this file
# sourced, as the checks in remote.sh need them. tarn-devsim plays the device on the gadget side.
set -uo pipefail
export USB_VM_BIN=${1:-$USB_VM_BIN} USB_VM_SOURCE=${2:-$USB_VM_SOURCE}
bin=$USB_VM_BIN
source=$USB_VM_SOURCE
here=$source/tests/usb_vm
devsim=$bin/tarn-devsim
source "$here/gadgets.sh"
work=/tmp/exporter
EXPORTER_ADDRESS=10.0.2.1
EXPORTED_BUS_ID=1-1
SHELL_PORT=7000

# export_renew: stops sharing the gadget, gives it a new serial function (what an earlier host
# sent stays queued in the old one), and shares it again. A simulator that a failed check left
# running goes first: it holds the old function's port.
export_renew() {
    if [ -e "$work/sim.pid" ] && [ ! -e "$work/sim.status" ]; then
        kill "$(cat "$work/sim.pid")" 2>/dev/null
        wait_until 2 test -e "$work/sim.status"
    fi
    usbip unbind -b "$EXPORTED_BUS_ID" >/dev/null 2>&1 || true
    gadget_renew remote
    usbip bind -b "$EXPORTED_BUS_ID"
}

# export_stop: `usbip unbind`: the exporting side lets go of the device, as when its owner takes
# it back; the attached side loses it.
export_stop() { usbip unbind -b "$EXPORTED_BUS_ID"; }

# device_start [DEVSIM OPTIONS...]: tarn-devsim on the gadget, in the background past this
# command's end, recording the host's bytes.
device_start() {
    rm -f "$work"/sim.*
    (
        "$devsim" --port "$(gadget_port remote)" --wait-for-host --record "$work/host-bytes" "$@" \
            </dev/null >"$work/sim.log" 2>&1 &
        echo $! >"$work/sim.pid"
        wait $!
        echo $? >"$work/sim.status"
    ) >/dev/null 2>&1 &
    wait_until 10 grep -qs "^tarn-devsim: ready" "$work/sim.log" || { cat "$work/sim.log"; return 1; }
}

# device_stop: the simulator must still run and end cleanly on SIGTERM within 2 s.
device_stop() {
    [ ! -e "$work/sim.status" ] || { cat "$work/sim.log"; echo "tarn-devsim ended by itself"; return 1; }
    kill "$(cat "$work/sim.pid")"
    wait_until 2 test -e "$work/sim.status" || { echo "tarn-devsim did not stop"; return 1; }
    [ "$(cat "$work/sim.status")" = 0 ] || { cat "$work/sim.log"; echo "tarn-devsim exited $(cat "$work/sim.status")"; return 1; }
}

# second_start: tarn-devsim on the second gadget (REMOTE02, bus id 2-1), for the rack check.
second_start() {
    (
        "$devsim" --port "$(gadget_port remote2)" --wait-for-host </dev/null >"$work/sim2.log" 2>&1 &
        echo $! >"$work/sim2.pid"
    ) >/dev/null 2>&1
    wait_until 10 grep -qs "^tarn-devsim: ready" "$work/sim2.log" || { cat "$work/sim2.log"; return 1; }
}

# host_bytes_over N: whether more than N bytes from the host have reached the device.
host_bytes_over() { [ "$(stat -c %s "$work/host-bytes" 2>/dev/null || echo 0)" -gt "$1" ]; }

if [ $# -eq 2 ]; then
    mkdir -p "$work"
    ip link set lo up
    ip addr add "$EXPORTER_ADDRESS/24" dev eth0
    ip link set eth0 up
    gadget_make remote REMOTE01 "Qivra USB Debug" dummy_udc.0
    echo "gadget: host side $(gadget_plug remote)"
    gadget_make remote2 REMOTE02 "Qivra USB Debug" dummy_udc.1
    echo "second gadget: host side $(gadget_plug remote2)"
    usbipd -D
    usbip bind -b "$EXPORTED_BUS_ID"
    usbip bind -b 2-1
    exec python3 "$here/remote_shell.py" serve "$EXPORTER_ADDRESS" "$SHELL_PORT" "$here/exporter.sh"
fi
