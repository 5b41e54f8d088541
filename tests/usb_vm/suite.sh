#!/usr/bin/env bash
# suite.sh BIN SOURCE: the Linux port against a real USB stack. Runs as root inside the machine
# that scripts/usb-vm.sh boots, where configfs gadgets on dummy_hcd are real CDC-ACM devices for
# the guest's own kernel: the host side opens /dev/ttyACM*, tarn-devsim plays the device on
# /dev/ttyGS*. BIN holds the unmodified tarn, tarn-devsim, host_example and libtarn_device.so;
# SOURCE is the source tree. Each check prints PASS or FAIL; the exit status is 1 when one failed.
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

setup_gadgets() {
    gadget_make qivra QIVRA001 "Qivra USB Debug" dummy_udc.0
    gadget_make velto VELTO002 "Dorvik(R)Velto" dummy_udc.1
    gadget_make other OTHER003 "Qivra USB Debug Plus" dummy_udc.2
    local name
    for name in qivra velto other; do
        echo "  $name: host $(gadget_plug "$name"), device $(gadget_port "$name")"
    done
}

listing_matches_sysfs() {
    listing_is QIVRA001,VELTO002 OTHER003
}

fake_tree_matches_kernel() {
    start_sim "$work/fake.log" --sysfs-tree "$work/fake" --serial FAKE01
    stop_sim
    python3 "$here/sysfs_check.py" tree "$work/fake" 1
}

# The whole link through tarn and both examples; the device checks every byte of a 4 MiB
# package (each entry's CRC-32 and size), and the host's stream holds the package unchanged.
whole_link() {
    gadget_renew qivra
    make_app "$work/big" 4
    start_device qivra
    expect_run 0 "" limit "$tarn" -s QIVRA001 pack "$work/big" "$work/big.zip"
    expect_run 0 "installed" limit "$tarn" -s QIVRA001 install "$work/big.zip" big
    package_crossed "$work/big.zip"
    expect_run 0 "Hello, tarn!" limit "$tarn" -s QIVRA001 run "$work/big" big --seconds 2
    grep -qF "stopped big" <<<"$out" || fail "tarn run did not stop the application"
    cd "$work"
    expect_run 0 "kill: 0x00000000" limit env "LD_LIBRARY_PATH=$bin" "$bin/host_example" "$work/big" big QIVRA001
    for line in "connected to QIVRA001 in slot 1" "install: 0x00000000" "Hello, tarn!" \
        "disconnect: 0x00000000"; do
        grep -qxF "$line" <<<"$out" || fail "host_example: missing $line"
    done
    expect_run 0 "disconnect: 0x00000000" limit python3 "$source/examples/host_example.py" "$work/big" big QIVRA001 "$bin/libtarn_device.so"
    grep -qxF "Hello, tarn!" <<<"$out" || fail "host_example.py: no console output"
    stop_sim_within 2
}

velto_link() {
    gadget_renew velto
    start_device velto
    expect_run 0 "Hello, tarn!" limit "$tarn" -s VELTO002 run "$source/examples/hello-app" hello --seconds 1
    stop_sim_within 2
}

# unplug_during NAME WHEN COMMAND...: runs COMMAND in the background, unplugs the Qivra gadget
# once WHEN succeeds, and expects COMMAND to report the lost link (exit 4) within the limit;
# then the listing must no longer show the device, and it comes back when plugged in again.
unplug_during() {
    local what=$1 when=$2
    shift 2
    "$@" >"$work/$what.out" 2>&1 &
    local pid=$!
    wait_until 60 "$when" || { cat "$work/$what.out"; fail "$what never got going"; }
    local unplugged
    unplugged=$(now_us)
    gadget_unplug qivra
    local unbound
    unbound=$(now_us)
    finish_within "$pid" 10
    local status=$exit_status took=$((($(now_us) - unplugged) / 1000))
    tail -3 "$work/$what.out"
    echo "  unplug during $what: tarn exited $status, $took ms after the unplug (the unbind took $(((unbound - unplugged) / 1000)) ms)"
    [ "$status" = 4 ] || fail "tarn exited $status, not 4 (link lost)"
    [ "$took" -lt "$UNPLUG_LIMIT_MS" ] || fail "the lost link was reported after $took ms"
    stop_sim_within 2
    wait_until 5 gadget_gone qivra || fail "sysfs still shows the unplugged device"
    listing_is VELTO002 QIVRA001
    echo "  plugged in again: $(gadget_plug qivra)"
}

installing_a_while() { host_bytes_over $((2 * 1024 * 1024)); }

unplug_mid_install() {
    gadget_renew qivra
    make_app "$work/huge" 24
    start_device qivra
    expect_run 0 "" limit "$tarn" -s QIVRA001 pack "$work/huge" "$work/huge.zip"
    unplug_during install installing_a_while "$tarn" -s QIVRA001 install "$work/huge.zip" huge
}

console_streaming() { [ "$(grep -c '^line ' "$work/console.out" 2>/dev/null)" -ge 5 ]; }

unplug_mid_console() {
    gadget_renew qivra
    make_app "$work/chatty" 0 2000 60
    start_device qivra --line-interval 20
    unplug_during console console_streaming "$tarn" -s QIVRA001 run "$work/chatty" chatty \
        --seconds 60 --output "$work/console.out"
}

# With the old node still open, the device comes back under a new name; the listing follows it.
replug_with_old_node_open() {
    gadget_renew qivra
    gadget_unplug velto
    gadget_unplug other
    local old new
    old=$(gadget_tty qivra)
    exec 7<>"/dev/$old"
    gadget_unplug qivra
    wait_until 5 gadget_gone qivra || fail "sysfs still shows the unplugged device"
    new=$(gadget_plug qivra)
    echo "  /dev/$old held open across the replug; the device came back as $new"
    [ "$new" != "$old" ] || fail "the node kept its name although the old one is open"
    listing_is QIVRA001 VELTO002,OTHER003
    grep -qF "\"/dev/$new\"" <<<"$("$tarn" list --json)" || fail "tarn does not list /dev/$new"
    start_device qivra
    expect_run 0 "Hello, tarn!" limit "$tarn" -s QIVRA001 run "$source/examples/hello-app" hello --seconds 1
    exec 7>&-
    stop_sim_within 2
}

# Another program has the port open: the link must not open under it, doctor names it, and once
# it lets go the link opens.
port_held_elsewhere() {
    gadget_renew qivra
    local tty
    tty=$(gadget_tty qivra)
    start_device qivra
    cat "/dev/$tty" >/dev/null &
    local holder=$!
    wait_until 5 eval "ls -l /proc/$holder/fd 2>/dev/null | grep -q /dev/$tty"
    expect_run 1 "0x80010007" limit "$tarn" -s QIVRA001 run "$source/examples/hello-app" hello --seconds 1
    grep -qF "$holder" <<<"$out" || fail "tarn does not name the holder (pid $holder)"
    expect_run 6 "held by pid $holder (cat)" limit "$tarn" -s QIVRA001 doctor
    kill "$holder"
    wait "$holder" 2>/dev/null || true
    expect_run 0 "Hello, tarn!" limit "$tarn" -s QIVRA001 run "$source/examples/hello-app" hello --seconds 1
    stop_sim_within 2
}

# The node is root:dialout 0660, as udev makes it: a user outside the group cannot open the
# link and doctor says how to join; inside the group everything works.
permissions() {
    gadget_renew qivra
    local tty dialout
    tty=$(gadget_tty qivra)
    dialout=$(getent group dialout | cut -d: -f3)
    # The guest's root is a throw-away overlay: the user exists in this machine only.
    echo "tarntest:x:4242:4242:tarn test:/tmp:/bin/sh" >>/etc/passwd
    echo "tarntest:x:4242:" >>/etc/group
    ls -l "/dev/$tty"
    start_device qivra
    local outside=(setpriv --reuid 4242 --regid 4242 --clear-groups)
    local inside=(setpriv --reuid 4242 --regid 4242 --groups "$dialout")
    expect_run 1 "0x80010007" limit "${outside[@]}" "$tarn" -s QIVRA001 run "$source/examples/hello-app" hello --seconds 1
    expect_run 6 "usermod -aG dialout tarntest" limit "${outside[@]}" "$tarn" -s QIVRA001 doctor
    expect_run 0 "Hello, tarn!" limit "${inside[@]}" "$tarn" -s QIVRA001 run "$source/examples/hello-app" hello --seconds 1
    expect_run 0 "no problems found" limit "${inside[@]}" "$tarn" -s QIVRA001 doctor
    stop_sim_within 2
}

# Console output at speed, paced by the device (unpaced bursts far beyond a console's can be
# dropped by the kernel's cdc-acm layer): every line arrives, in order and intact; the rate is
# reported.
console_at_speed() {
    gadget_renew qivra
    local lines=512 width=2000
    make_app "$work/fast" 0 "$lines" "$width"
    start_device qivra --line-interval 2
    "$tarn" -s QIVRA001 run "$work/fast" fast --seconds 120 --timestamp --output "$work/fast.out" \
        >"$work/fast.log" 2>&1 &
    local pid=$!
    wait_until 100 grep -qs '^\[ *[0-9.]*\] END$' "$work/fast.out" || { tail -3 "$work/fast.log"; fail "the console did not reach its end"; }
    kill -TERM "$pid"
    finish_within "$pid" 10
    # A termination request ends a run with 143, after stopping the application.
    grep -v '^\[' "$work/fast.log" | tail -3
    [ "$exit_status" = 143 ] || fail "tarn run exited $exit_status, not 143"
    grep -qxF "stopped fast" "$work/fast.log" || fail "tarn run did not stop the application"
    sed 's/^\[ *[0-9.]*\] //' "$work/fast.out" | cmp - "$work/fast/console.txt" ||
        fail "the console output differs from what the device sent"
    echo "  console: $(console_rate "$work/fast.out" "$width")"
    stop_sim_within 2
}

echo "usb-vm suite: kernel $(uname -r), $(nproc) CPUs, binaries from $bin"
check "three gadgets plugged in" setup_gadgets
check "listing matches sysfs (two kinds listed, other product not)" listing_matches_sysfs
check "the simulator's sysfs tree matches the kernel's" fake_tree_matches_kernel
check "whole link: tarn, host_example, host_example.py" whole_link
check "link to the Dorvik(R)Velto gadget" velto_link
check "unplug during an install" unplug_mid_install
check "unplug while the console streams" unplug_mid_console
check "replug while the old node is open" replug_with_old_node_open
check "port held by another process" port_held_elsewhere
check "permissions: outside and inside the port's group" permissions
check "console at speed" console_at_speed

finish_checks "usb-vm suite"
