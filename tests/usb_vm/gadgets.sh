# Sourced by suite.sh: CDC-ACM gadgets through configfs, each on its own dummy_hcd controller, so
# the guest's own USB host stack sees them as real devices. The UDC dummy_udc.N is wired to the
# host controller of bus N+1, where the device appears as N+1-1.
GADGETS=/sys/kernel/config/usb_gadget
# Which UDC each gadget uses, kept in a file: the suite's checks run in subshells.
gadget_udcs=/run/usb-vm-gadgets
mkdir -p "$gadget_udcs"
gadget_udc() { cat "$gadget_udcs/$1"; }

# gadget_make NAME SERIAL PRODUCT UDC: a gadget with one ACM function, not yet plugged in.
gadget_make() {
    local name=$1 serial=$2 product=$3 udc=$4 g=$GADGETS/$1
    mkdir "$g"
    echo 0x1209 >"$g/idVendor" # pid.codes' test vendor
    printf '0x%04x\n' $((0x7000 + ${udc#dummy_udc.})) >"$g/idProduct"
    echo 0x0200 >"$g/bcdUSB"
    mkdir "$g/strings/0x409"
    echo "$serial" >"$g/strings/0x409/serialnumber"
    echo "Tarn test lab" >"$g/strings/0x409/manufacturer"
    echo "$product" >"$g/strings/0x409/product"
    mkdir "$g/configs/c.1" "$g/functions/acm.usb0"
    ln -s "$g/functions/acm.usb0" "$g/configs/c.1/"
    echo "$udc" >"$gadget_udcs/$name"
}

# The device side of the gadget's serial function.
gadget_port() { echo "/dev/ttyGS$(cat "$GADGETS/$1/functions/acm.usb0/port_num")"; }

# The host side: the device's sysfs entry.
gadget_host_device() {
    local udc
    udc=$(gadget_udc "$1")
    echo "/sys/bus/usb/devices/$((${udc#dummy_udc.} + 1))-1"
}

# Microseconds since the epoch.
now_us() { echo "${EPOCHREALTIME/./}"; }

# wait_until SECONDS COMMAND...: polls COMMAND every 20 ms.
wait_until() {
    local deadline=$(($(now_us) + $1 * 1000000))
    shift
    until "$@"; do
        [ "$(now_us)" -lt "$deadline" ] || return 1
        sleep 0.02
    done
}

gadget_tty() { ls "$(gadget_host_device "$1")/$(basename "$(gadget_host_device "$1")"):1.0/tty" 2>/dev/null; }
gadget_node_ready() { local tty; tty=$(gadget_tty "$1") && [ -n "$tty" ] && [ -c "/dev/$tty" ]; }

# gadget_plug NAME: binds the gadget, waits until the host has its tty, and gives the node the
# owner and mode udev's rules would (no udev runs here): root:dialout 0660. Prints the tty name.
gadget_plug() {
    gadget_udc "$1" >"$GADGETS/$1/UDC"
    wait_until 10 gadget_node_ready "$1" || { echo "gadget $1: no tty on the host side" >&2; return 1; }
    local tty
    tty=$(gadget_tty "$1")
    chgrp dialout "/dev/$tty"
    chmod 660 "/dev/$tty"
    echo "$tty"
}

# gadget_unplug NAME: unbinds the gadget from its controller, as pulling the cable does.
gadget_unplug() { echo "" >"$GADGETS/$1/UDC"; }

gadget_plugged() { [ -n "$(cat "$GADGETS/$1/UDC")" ]; }

# gadget_renew NAME: unplugs the gadget, gives it a new serial function and plugs it in again,
# as power-cycling a device does: what an earlier host sent and no device program read stays
# queued in a function's port, and would reach the next program on it.
gadget_renew() {
    local g=$GADGETS/$1
    if gadget_plugged "$1"; then
        gadget_unplug "$1"
    fi
    wait_until 5 gadget_gone "$1"
    rm "$g/configs/c.1/acm.usb0"
    rmdir "$g/functions/acm.usb0"
    mkdir "$g/functions/acm.usb0"
    ln -s "$g/functions/acm.usb0" "$g/configs/c.1/"
    gadget_plug "$1" >/dev/null
}

gadget_gone() { [ ! -e "$(gadget_host_device "$1")" ]; }
