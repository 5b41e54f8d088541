#!/usr/bin/env bash
# remote.sh BIN SOURCE: devices on another machine through the kernel's USB/IP. Runs as root in
# the main machine of scripts/usb-vm.sh --remote; the exporting machine (exporter.sh, 10.0.2.1 on
# the private network between the two) holds the "Qivra USB Debug" gadget REMOTE01 and takes
# orders over remote_shell.py. Here `usbip attach` makes it a local USB device under vhci_hcd;
# tarn and the library use it unchanged. A gadget of this machine's own (LOCAL01) gives the
# figures of the same work on a local device. Each check prints PASS or FAIL; exits 77 when the
# kernel lacks USB/IP or the network.
set -uo pipefail
shopt -s inherit_errexit
bin=$1 source=$2
here=$source/tests/usb_vm
tarn=$bin/tarn
devsim=$bin/tarn-devsim
source "$here/gadgets.sh"
source "$source/tests/support/sim.sh"
source "$here/checks.sh"
work=$(mktemp -d)
chmod 755 "$work"
EXPORTER=10.0.2.1
EXPORTED_BUS_ID=1-1
# The silence rule drops a link the device has not spoken on for 5 s; with the network cut,
# nothing else can tell the host that the device is gone.
SILENCE_MS=5000

on_exporter() { python3 "$here/remote_shell.py" run "$EXPORTER" 7000 "$*"; }

for need in /sys/bus/usb/drivers/usbip-host /sys/devices/platform/vhci_hcd.0 /sys/class/net/eth0; do
    if [ ! -e "$need" ]; then
        echo "remote checks: skipped: the guest kernel lacks $need (modules usbip-host, vhci-hcd, virtio_net)"
        exit 77
    fi
done

# The port of vhci_hcd that holds the attached device, from `usbip port`.
attached_port() { usbip port 2>/dev/null | sed -n 's/^Port \([0-9]*\): <Port in Use>.*/\1/p' | head -n 1; }

# The first attached device is on the first port of vhci_hcd's high-speed bus, which comes after
# dummy_hcd's controllers: 5-1 with four of them. Its tty, once cdc_acm has bound it:
VHCI_BUS=$(cat /sys/devices/platform/vhci_hcd.0/usb*/busnum 2>/dev/null | sort -n | head -n 1)
REMOTE_DEVICE=$VHCI_BUS-1
remote_tty() { ls "/sys/bus/usb/devices/$REMOTE_DEVICE/$REMOTE_DEVICE:1.0/tty" 2>/dev/null; }
remote_node_ready() { local tty; tty=$(remote_tty) && [ -n "$tty" ] && [ -c "/dev/$tty" ]; }

# attach: `usbip attach` of the exported device, then the node as udev would make it.
attach() {
    usbip attach -r "$EXPORTER" -b "$EXPORTED_BUS_ID"
    wait_until 10 remote_node_ready || fail "no tty for the attached device"
    chgrp dialout "/dev/$(remote_tty)"
    chmod 660 "/dev/$(remote_tty)"
}

detach() {
    local port
    port=$(attached_port)
    [ -z "$port" ] || usbip detach -p "$port" >/dev/null 2>&1
    wait_until 5 eval '[ -z "$(attached_port)" ]' || fail "usbip detach left port $port in use"
}

# fresh_remote [DEVSIM OPTIONS...]: the exported gadget renewed and attached again, with a new
# simulator on it.
fresh_remote() {
    detach
    on_exporter export_renew >/dev/null || fail "the exporter could not share the gadget again"
    attach
    on_exporter device_start "$@" || fail "no simulator on the exporter"
}

setup_machines() {
    ip link set lo up
    ip addr add 10.0.2.2/24 dev eth0
    ip link set eth0 up
    wait_until 120 on_exporter true 2>/dev/null || fail "the exporting machine does not answer"
    gadget_make local LOCAL01 "Qivra USB Debug" dummy_udc.0
    echo "  local gadget: host $(gadget_plug local), device $(gadget_port local)"
    usbip list -r "$EXPORTER"
}

# From `usbip attach` to the device in tarn's listing with its port.
remote_listed() { "$tarn" list --json | grep -q '"serial": "REMOTE01", "kind": 1, "description": "Qivra USB Debug", "port": "/dev/ttyACM'; }
attach_until_listed() {
    local started
    started=$(now_us)
    usbip attach -r "$EXPORTER" -b "$EXPORTED_BUS_ID"
    local attached
    attached=$(now_us)
    wait_until 10 remote_listed || fail "the attached device is not listed"
    echo "  attach: usbip attach took $(((attached - started) / 1000)) ms; listed with its port $((($(now_us) - started) / 1000)) ms after the attach began"
    chgrp dialout "/dev/$(remote_tty)"
    chmod 660 "/dev/$(remote_tty)"
}

# Listed by description and serial as a local device is, beside the local one, and the long form
# and the JSON say where each comes from.
remote_listing() {
    listing_is REMOTE01,LOCAL01 ""
    local table
    table=$("$tarn" list -l)
    echo "$table" | sed 's/^/  /'
    grep -qE "^[0-9]+ +LOCAL01 +Qivra USB Debug +/dev/ttyACM[0-9]+ +[0-9a-f]{32} +USB$" <<<"$table" ||
        fail "the long listing does not show LOCAL01 on USB"
    grep -qE "^[0-9]+ +REMOTE01 +Qivra USB Debug +/dev/ttyACM[0-9]+ +[0-9a-f]{32} +USB/IP usbip://$EXPORTER:3240/$EXPORTED_BUS_ID$" <<<"$table" ||
        fail "the long listing does not show REMOTE01 over USB/IP from $EXPORTER, bus id $EXPORTED_BUS_ID"
    grep -qF "\"transport\": \"usbip\", \"remote\": \"usbip://$EXPORTER:3240/$EXPORTED_BUS_ID\"" <<<"$("$tarn" list --json)" ||
        fail "tarn list --json lacks the transport"
}

# tarn run of the example, an install of a 4 MiB package that the device checks entry by entry
# (each CRC-32 and size), and the console.
remote_link() {
    fresh_remote
    make_app "$work/big" 4
    expect_run 0 "" limit "$tarn" -s REMOTE01 pack "$work/big" "$work/big.zip"
    expect_run 0 "installed" limit "$tarn" -s REMOTE01 install "$work/big.zip" big
    expect_run 0 "Hello, tarn!" limit "$tarn" -s REMOTE01 run "$source/examples/hello-app" hello --seconds 2
    grep -qF "stopped hello" <<<"$out" || fail "tarn run did not stop the application"
    expect_run 0 "no problems found" limit "$tarn" -s REMOTE01 doctor
    grep -qF "over USB/IP usbip://$EXPORTER:3240/$EXPORTED_BUS_ID" <<<"$out" || fail "doctor does not say where the device is"
    on_exporter device_stop
}

# Attached, but cdc_acm has not bound it (yet): listed without a port; doctor says why.
doctor_without_tty() {
    fresh_remote
    echo "$REMOTE_DEVICE:1.0" >/sys/bus/usb/drivers/cdc_acm/unbind
    wait_until 5 eval '[ -z "$(remote_tty)" ]' || fail "cdc_acm did not let go"
    expect_run 6 "is attached over USB/IP (USB/IP usbip://$EXPORTER:3240/$EXPORTED_BUS_ID) but has no serial port yet" \
        limit "$tarn" -s REMOTE01 doctor
    grep -qF "modprobe cdc_acm" <<<"$out" || fail "doctor does not say what to do"
    echo "$REMOTE_DEVICE:1.0" >/sys/bus/usb/drivers/cdc_acm/bind
    wait_until 5 remote_node_ready || fail "cdc_acm did not bind again"
    on_exporter device_stop
}

# lost_during WHAT WHEN ORDER LIMIT_MS COMMAND...: runs COMMAND in the background, once WHEN
# succeeds runs ORDER (a function here), and expects COMMAND to report the lost link (exit 4)
# within LIMIT_MS of the order's end. The order ends once its fault is in place (the exporter
# answers after its unbind), and no clock is shared with the other machine, so that is the
# moment taken; how long the order itself took is printed too.
lost_during() {
    local what=$1 when=$2 order=$3 limit_ms=$4
    shift 4
    "$@" >"$work/$what.out" 2>&1 &
    local pid=$!
    wait_until 60 "$when" || { cat "$work/$what.out"; fail "$what never got going"; }
    local ordered
    ordered=$(now_us)
    "$order"
    local given
    given=$(now_us)
    finish_within "$pid" $((limit_ms / 1000 + 10))
    local status=$exit_status took=$((($(now_us) - given) / 1000))
    tail -3 "$work/$what.out"
    echo "  $order during $what: tarn exited $status, $took ms after the order's end (the order took $(((given - ordered) / 1000)) ms)"
    [ "$status" = 4 ] || fail "tarn exited $status, not 4 (link lost)"
    [ "$took" -lt "$limit_ms" ] || fail "the lost link was reported after $took ms"
}

installing_a_while() { on_exporter host_bytes_over $((2 * 1024 * 1024)); }
console_streaming() { [ "$(cat "$work/console.out" 2>/dev/null | grep -c '^line ')" -ge 5 ]; }
unbind_on_exporter() { on_exporter export_stop >/dev/null; }

unbind_mid_install() {
    fresh_remote
    make_app "$work/huge" 24
    expect_run 0 "" limit "$tarn" -s REMOTE01 pack "$work/huge" "$work/huge.zip"
    lost_during install installing_a_while unbind_on_exporter "$UNPLUG_LIMIT_MS" \
        "$tarn" -s REMOTE01 install "$work/huge.zip" huge
    wait_until 5 eval '[ ! -e "/sys/bus/usb/devices/$REMOTE_DEVICE" ]' || fail "the unbound device is still attached"
    listing_is LOCAL01 REMOTE01
    on_exporter device_stop
}

unbind_mid_console() {
    make_app "$work/chatty" 0 2000 60
    fresh_remote --line-interval 20
    lost_during console console_streaming unbind_on_exporter "$UNPLUG_LIMIT_MS" \
        "$tarn" -s REMOTE01 run "$work/chatty" chatty --seconds 60 --output "$work/console.out"
    on_exporter device_stop
}

# The network cut with no goodbye: only the silence rule can tell that the device is gone, and
# the link drops by it. Closing the port then waits in the kernel (cdc_acm's last control request
# and its unlinking go through vhci_hcd) until USB/IP's TCP connection dies, which takes TCP's
# retransmission limit (net.ipv4.tcp_retries2, some 15 minutes by default), or until the port is
# detached: `usbip detach` ends it at once. With the limit lowered (tcp_retries2=4: about 6 s of
# unanswered data) the connection dies, vhci_hcd lets go, and tarn ends by itself. Either way the
# network comes back, the device is attached again and the next run works.
link_dropped() { grep -qs "the link dropped" "$work/cut.out"; }
after_cut() {
    local detach_it=$1 started
    make_app "$work/chatty" 0 2000 60
    fresh_remote --line-interval 20
    rm -f "$work/console.out"
    "$tarn" -s REMOTE01 run "$work/chatty" chatty --seconds 60 --output "$work/console.out" \
        >"$work/cut.out" 2>&1 &
    local pid=$!
    wait_until 60 console_streaming || { cat "$work/cut.out"; fail "the console never got going"; }
    started=$(now_us)
    ip link set eth0 down
    wait_until $((SILENCE_MS / 1000 + 3)) link_dropped || { tail -3 "$work/cut.out"; fail "no lost link within $((SILENCE_MS / 1000 + 3)) s of the cut"; }
    local dropped=$((($(now_us) - started) / 1000))
    echo "  the link dropped $dropped ms after the cut"
    [ "$dropped" -ge $((SILENCE_MS - 1000)) ] || fail "the link dropped before the silence rule could apply: not by it"
    if [ "$detach_it" = detach ]; then
        sleep 1
        kill -0 "$pid" 2>/dev/null && echo "  tarn still closing the port $((($(now_us) - started) / 1000)) ms after the cut; usbip detach"
        started=$(now_us)
        detach
    fi
    finish_within "$pid" 30
    echo "  tarn exited $exit_status $((($(now_us) - started) / 1000)) ms after the ${detach_it}"
    [ "$exit_status" = 4 ] || fail "tarn exited $exit_status, not 4 (link lost)"
    ip link set eth0 up
    wait_until 30 on_exporter true 2>/dev/null || fail "the exporter does not answer after the cut"
    on_exporter device_stop >/dev/null || true
    fresh_remote
    expect_run 0 "Hello, tarn!" limit "$tarn" -s REMOTE01 run "$source/examples/hello-app" hello --seconds 1
    on_exporter device_stop
}
network_cut_detached() { after_cut detach; }
network_cut_tcp_limit() {
    sysctl -qw net.ipv4.tcp_retries2=4
    after_cut cut
}

# measure WHERE SERIAL: the figures of one device: a 4 MiB install (the median of three), the
# kill round trip (the median of 50) and console messages sent back to back by the device.
measure() {
    local where=$1 serial=$2 runs=() i started
    for i in 1 2 3; do
        started=$(now_us)
        limit "$tarn" -s "$serial" install "$work/big.zip" big >/dev/null 2>&1 || fail "$where: install $i failed"
        runs+=($((($(now_us) - started) / 1000)))
    done
    local install
    install=$(printf '%s\n' "${runs[@]}" | sort -n | sed -n 2p)
    local kill
    kill=$(cd "$here" && limit python3 kill_bench.py "$bin" "$serial" 50) || fail "$where: $kill"
    limit "$tarn" -s "$serial" run "$work/flood" flood --seconds 3 --timestamp \
        --output "$work/flood-$where.out" >/dev/null 2>&1 || fail "$where: the console run failed"
    local arrived
    arrived=$(grep -c '^\[' "$work/flood-$where.out")
    echo "  $where: 4 MiB install ${install} ms (runs ${runs[*]} ms, $(awk -v ms="$install" 'BEGIN { printf "%.2f", 4 * 1.048576 / ms * 1000 }') MB/s);" \
        "kill round trip median ${kill% *} ms, slowest ${kill#* } ms;" \
        "console $(console_rate "$work/flood-$where.out" 60), $arrived of 3001 lines arrived"
    echo "$install" >"$work/install-$where"
}

# The same work on the local gadget and on the remote one, in this pair of machines.
costs() {
    make_app "$work/big" 4
    make_app "$work/flood" 0 3000 60
    "$tarn" pack "$work/big" "$work/big.zip" >/dev/null 2>&1
    gadget_renew local
    start_sim "$work/sim.log" --port "$(gadget_port local)" --wait-for-host --line-interval 0
    measure local LOCAL01
    stop_sim
    fresh_remote --line-interval 0
    measure usbip REMOTE01
    on_exporter device_stop
    echo "  4 MiB install over USB/IP against the local gadget: $(awk -v r="$(cat "$work/install-usbip")" \
        -v l="$(cat "$work/install-local")" 'BEGIN { printf "%.2f", r / l }') times the time"
}

# A rack: four local gadgets and the two devices of the exporter, all at once with --all.
rack_listed() { [ "$("$tarn" list --json | grep -o '"serial": ' | wc -l)" = 6 ]; }
second_tty() { "$tarn" list --json | python3 -c 'import json, sys
print(next(d["port"] for d in json.load(sys.stdin)["devices"] if d["serial"] == "REMOTE02"))'; }
# ms_since START_US
ms_since() { echo $((($(now_us) - $1) / 1000)); }
rack() {
    source "$source/tests/tarn/cli_sim.sh"
    trap stop_all_sims EXIT
    local n
    for n in 2 3 4; do
        gadget_make "rack$n" "RACK0$n" "Qivra USB Debug" "dummy_udc.$((n - 1))"
        gadget_plug "rack$n" >/dev/null
    done
    gadget_renew local
    start_sim "$work/rack-local.log" --port "$(gadget_port local)" --wait-for-host
    for n in 2 3 4; do
        start_sim "$work/rack$n.log" --port "$(gadget_port "rack$n")" --wait-for-host
    done
    fresh_remote
    usbip attach -r "$EXPORTER" -b 2-1
    wait_until 10 rack_listed || { "$tarn" list; fail "not six devices listed"; }
    wait_until 10 eval '[ -c "$(second_tty)" ]' || fail "no port for REMOTE02"
    chgrp dialout "$(second_tty)"
    chmod 660 "$(second_tty)"
    on_exporter second_start || fail "no simulator on the second exported gadget"
    "$tarn" list -l | sed 's/^/  /'
    make_app "$work/big" 4
    "$tarn" pack "$work/big" "$work/big.zip" >/dev/null 2>&1
    local started one six
    started=$(now_us)
    expect_run 0 "installed big" limit "$tarn" -s LOCAL01 install "$work/big.zip" big
    one=$(ms_since "$started")
    started=$(now_us)
    expect_run 0 "6 of 6 devices succeeded" limit "$tarn" --all install "$work/big.zip" big
    six=$(ms_since "$started")
    echo "  4 MiB install: one device $one ms, six at once $six ms"
    expect_run 0 "6 of 6 devices succeeded" limit "$tarn" --all run "$source/examples/hello-app" hello --seconds 2
    for serial in LOCAL01 RACK02 RACK03 RACK04 REMOTE01 REMOTE02; do
        grep -qE "^$serial +Hello, tarn!$" <<<"$out" || fail "no console of $serial"
    done
    # One gadget unplugged mid-install: that device fails alone, within 1 s, and the rest finish.
    make_app "$work/huge" 24
    "$tarn" pack "$work/huge" "$work/huge.zip" >/dev/null 2>&1
    "$tarn" --all install "$work/huge.zip" huge >"$work/rack.out" 2>&1 &
    local pid=$!
    wait_until 60 grep -qE '^RACK02 +sent .* [2-9]0%' "$work/rack.out" || { cat "$work/rack.out"; fail "RACK02's install never got going"; }
    gadget_unplug rack2
    started=$(now_us)
    wait_until 5 grep -qE '^RACK02 +tarn: ' "$work/rack.out" || fail "RACK02's worker did not report the unplug"
    local took
    took=$(ms_since "$started")
    finish_within "$pid" 120
    grep -vE '^[A-Z0-9]+ +(sent|connected|installing) ' "$work/rack.out" | sed 's/^/  /'
    echo "  RACK02 reported the unplug $took ms after it; tarn exited $exit_status"
    [ "$exit_status" = 4 ] || fail "tarn exited $exit_status, not 4"
    [ "$took" -lt "$UNPLUG_LIMIT_MS" ] || fail "the unplug was reported after $took ms"
    grep -qE '^RACK02 +link lost \(4\)' "$work/rack.out" &&
        grep -qF "5 of 6 devices succeeded; failed: RACK02 (link lost)" "$work/rack.out" ||
        fail "the summary does not say that RACK02 alone failed"
}

echo "remote checks: kernel $(uname -r), $(nproc) CPUs, binaries from $bin"
check "two machines on their own network, a local gadget" setup_machines
check "usbip attach: the device is listed" attach_until_listed
check "listing: by description and serial, with its transport" remote_listing
check "over USB/IP: install of a checked 4 MiB package, run, console, doctor" remote_link
check "doctor: attached over USB/IP without a port" doctor_without_tty
check "the exporter unbinds during an install" unbind_mid_install
check "the exporter unbinds while the console streams" unbind_mid_console
check "costs: the same work on the local and the remote device" costs
check "the network cut while the console streams; usbip detach" network_cut_detached
check "the network cut while the console streams; TCP's limit lowered" network_cut_tcp_limit
check "a rack: four local gadgets and two over USB/IP with tarn --all" rack
finish_checks "remote checks"
