#!/usr/bin/env bash
# The Linux port on a real USB stack: boots a small virtual machine (Debian 12's own kernel under
# QEMU, a busybox initramfs), in which configfs gadgets on dummy_hcd present real CDC-ACM devices,
# and runs tests/usb_vm/suite.sh there against the unmodified libtarn_device.so, tarn and
# tarn-devsim of a Linux build. Prints the suite's output and exits with its status.
#
#   scripts/usb-vm.sh [--bin DIR] [--accel auto|kvm|tcg] [--smp N] [--timeout S] [--keep]
#                     [--only REGEX] [--remote | --wine [--win64 DIR] [--win32 DIR]]
#
# --bin DIR    the build to test (default build/linux/bin); it needs tarn, tarn-devsim,
#              host_example and libtarn_device.so
# --accel      auto (default) tries KVM and falls back to QEMU's software CPU when KVM is missing
#              or cannot run the guest; the verdict is kept in build/usb-vm/kvm-verdict
# --smp N      virtual CPUs (default: the CPUs this process may use, at most 4)
# --timeout S  power the machine off after S seconds (default 900); the run then fails
# --keep       keep the run folder (build/usb-vm/run.*) with the guest's console log
# --only REGEX run only the suite's checks whose function matches (tests/usb_vm/suite.sh)
# --remote     the remote-device checks (tests/usb_vm/remote.sh) instead of the suite: a second
#              machine holds a gadget and exports it over USB/IP (tests/usb_vm/exporter.sh); the
#              two are joined by a private network of their own (QEMU datagram sockets between
#              the two processes, no host networking), and the first attaches the device
#              there. Under --accel auto KVM is used only when an earlier run found that it works.
# --wine       the Windows checks (tests/usb_vm/wine.sh) instead of the suite: both DLLs under
#              Wine in one machine, against a real gadget, with the test prefix (TARN_WINEPREFIX,
#              default build/wineprefix) seen through the guest's throw-away overlay. --bin then
#              needs only a native tarn-devsim; --win64 and --win32 (default build/win64/bin and
#              build/win32/bin) hold usb_probe.exe, tarn.exe and the DLL. Exits 77 with the reason
#              when a build or the prepared prefix is missing.
#
# The kernel package (linux-image-amd64's current dependency, found with apt-cache) is fetched
# with apt-get download and unpacked with dpkg-deb into build/usb-vm/kernel/; nothing is
# installed into the host's /boot or /lib/modules. The guest sees the host's root read-only over
# virtio-9p with a throw-away overlay on top, so it runs the host's programs as they are.
# Needs root (apt-get download on the first run; QEMU reads the whole root): exits 77 without.
set -euo pipefail
shopt -s inherit_errexit
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib/usb-vm-kernel.sh"

bin=$root/build/linux/bin
accel=auto
smp=
timeout=900
keep=0
only=
remote=0
wine=0
win64=$root/build/win64/bin
win32=$root/build/win32/bin
while [ $# -gt 0 ]; do
    case "$1" in
    --bin) bin=$(cd "$2" && pwd); shift 2 ;;
    --accel) accel=$2; shift 2 ;;
    --smp) smp=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --only) only=$2; shift 2 ;;
    --remote) remote=1; shift ;;
    --wine) wine=1; shift ;;
    --win64) win64=$2; shift 2 ;;
    --win32) win32=$2; shift 2 ;;
    -h | --help) sed -n '2,34p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "usage: $0 [--bin DIR] [--accel auto|kvm|tcg] [--smp N] [--timeout S] [--keep] [--only REGEX] [--remote | --wine [--win64 DIR] [--win32 DIR]]" >&2; exit 3 ;;
    esac
done
case "$accel" in auto | kvm | tcg) ;; *) echo "usb-vm: --accel is auto, kvm or tcg" >&2; exit 3 ;; esac
[ "$remote$wine" != 11 ] || { echo "usb-vm: --remote and --wine are two different runs" >&2; exit 3; }
# skip REASON: this run cannot be made here.
skip() {
    echo "usb-vm: $1; skipped" >&2
    exit 77
}
# The guest mounts its own /tmp over the host's.
outside_tmp() {
    case "$1/" in /tmp/*) skip "the guest cannot see $1 (its /tmp is its own): build outside /tmp to run it" ;; esac
}
outside_tmp "$bin"
if [ "$wine" = 1 ]; then
    # The Windows builds come after the Linux one: a build not made yet is a skip, not a fault.
    source "$root/scripts/lib/wine-env.sh"
    [ -x "$bin/tarn-devsim" ] || skip "$bin/tarn-devsim is missing: build the linux preset first"
    for bits in 64 32; do
        dir=win$bits
        [ -d "${!dir}" ] || skip "${!dir} is missing: build the win$bits preset first"
        printf -v "$dir" %s "$(cd "${!dir}" && pwd)"
        for program in usb_probe.exe tarn.exe "tarn_device$bits.dll"; do
            [ -e "${!dir}/$program" ] || skip "${!dir}/$program is missing: build the win$bits preset first"
        done
        outside_tmp "${!dir}"
    done
    [ -f "$WINEPREFIX/system.reg" ] || skip "no prepared Wine prefix in $WINEPREFIX: a Windows preset's tests make it"
    outside_tmp "$WINEPREFIX"
    command -v wine >/dev/null || { echo "usb-vm: wine is missing; run scripts/install-deps.sh" >&2; exit 3; }
else
    for program in tarn tarn-devsim host_example libtarn_device.so; do
        [ -e "$bin/$program" ] || { echo "usb-vm: $bin/$program is missing; build the linux preset first" >&2; exit 3; }
    done
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "usb-vm: needs root (QEMU shares the whole root with the guest); skipped" >&2
    exit 77
fi
tools=(qemu-system-x86_64 cpio busybox)
[ "$remote" = 0 ] || tools+=(usbip usbipd)
for tool in "${tools[@]}"; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "usb-vm: $tool is missing; run scripts/install-deps.sh" >&2; exit 3; }
done
[ -n "$smp" ] || { smp=$(nproc); [ "$smp" -le 4 ] || smp=4; }
# What Wine copies up into the guest's overlay and its services need, with room to spare.
memory=1024
[ "$wine" = 0 ] || memory=2048

cache=$root/build/usb-vm
mkdir -p "$cache"
started=$(date +%s.%N)
run=
qemu_pid=
exporter_pid=
stop_qemu() {
    if [ -n "$qemu_pid" ]; then
        kill "$qemu_pid" 2>/dev/null || true
        wait "$qemu_pid" 2>/dev/null || true
        qemu_pid=
    fi
}
stop_exporter() {
    if [ -n "$exporter_pid" ]; then
        kill "$exporter_pid" 2>/dev/null || true
        wait "$exporter_pid" 2>/dev/null || true
        exporter_pid=
    fi
}
cleanup() {
    stop_qemu
    stop_exporter
    [ -n "$run" ] || return 0
    if [ "$keep" -eq 1 ]; then echo "usb-vm: kept $run" >&2; else rm -rf "$run"; fi
}
trap cleanup EXIT

kernel_dir=$(usb_vm_kernel "$cache/kernel")
run=$(mktemp -d "$cache/run.XXXXXX")
initramfs=$run/initramfs.cpio
usb_vm_initramfs "$kernel_dir" "$root/tests/usb_vm/init" "$initramfs"
# machine_env NAME SUITE: the folder NAME that the machine's /init reads its orders from and
# writes its output to (the writable share): absolute paths, as on the host.
machine_env() {
    mkdir -p "$run/$1"
    {
        printf 'USB_VM_SUITE=%q\n' "$root/tests/usb_vm/$2"
        printf 'USB_VM_BIN=%q\n' "$bin"
        printf 'USB_VM_SOURCE=%q\n' "$root"
        printf 'USB_VM_ONLY=%q\n' "$only"
        if [ "$wine" = 1 ]; then
            printf 'USB_VM_WIN64=%q\n' "$win64"
            printf 'USB_VM_WIN32=%q\n' "$win32"
            printf 'USB_VM_WINEPREFIX=%q\n' "$WINEPREFIX"
        fi
    } >"$run/$1/env"
}
# The two machines of the remote checks send each other their network's frames as datagrams on
# two Unix sockets in the run folder: a network with nothing else on it.
network() {
    local own=$1 peer=$2
    echo "-netdev dgram,id=net,local.type=unix,local.path=$run/$own.sock,remote.type=unix,remote.path=$run/$peer.sock"
    echo "-device virtio-net-pci,netdev=net,mac=52:54:00:12:34:$3"
}

# start_machine NAME ACCEL MEMORY_MB [QEMU OPTIONS...]: starts the machine whose folder is NAME in
# the background; its process id is in machine_pid. QEMU's software CPU reads an iret's frame off
# the user stack with a supervisor access that SMAP refuses: Wine, which returns to its code with
# iret, dies of a kernel fault at once without smap=off.
start_machine() {
    local name=$1 with=$2 memory=$3 cpu=max,smap=off
    shift 3
    [ "$with" = kvm ] && cpu=host
    rm -f "$run/$name/booted" "$run/$name/status"
    qemu-system-x86_64 -accel "$with" -cpu "$cpu" -m "$memory" -smp "$smp" \
        -nodefaults -no-reboot -display none -monitor none \
        -serial "file:$run/$name.console.log" \
        -kernel "$kernel_dir/kernel" -initrd "$initramfs" \
        -append "console=ttyS0 quiet loglevel=3 panic=-1" \
        -virtfs "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap" \
        -virtfs "local,path=$run/$name,mount_tag=out,security_model=none" \
        "$@" >"$run/$name.qemu.log" 2>&1 &
    machine_pid=$!
}

# boot ACCEL [QEMU OPTIONS...]: runs the main machine (folder out) until it powers off, the
# timeout passes, or (under KVM) the guest cannot get going; 0 when the guest's /init ran the
# suite to its end, 2 when KVM failed.
boot() {
    local with=$1
    shift
    start_machine out "$with" "$memory" "$@"
    qemu_pid=$machine_pid
    local waited=0 step=0.2
    while kill -0 "$qemu_pid" 2>/dev/null; do
        if [ "$with" = kvm ] && [ ! -e "$run/out/booted" ]; then
            # A KVM that cannot run a stock kernel hangs in its instruction emulator, silently
            # or with an emulation failure, before the guest's /init starts.
            if grep -q "KVM internal error\|emulation failure\|kvm run failed" "$run/out.qemu.log" ||
                awk -v w="$waited" 'BEGIN { exit !(w > 15) }'; then
                stop_qemu
                return 2
            fi
        fi
        if awk -v w="$waited" -v t="$timeout" 'BEGIN { exit !(w > t) }'; then
            echo "usb-vm: the machine ran for more than $timeout s; stopped" >&2
            stop_qemu
            return 1
        fi
        sleep "$step"
        waited=$(awk -v w="$waited" -v s="$step" 'BEGIN { print w + s }')
    done
    wait "$qemu_pid" 2>/dev/null || true
    qemu_pid=
    if [ "$with" = kvm ] && [ ! -e "$run/out/booted" ] && grep -qi kvm "$run/out.qemu.log"; then
        return 2
    fi
    [ -e "$run/out/status" ]
}

verdict=$cache/kvm-verdict
chosen=tcg
if [ "$accel" = kvm ] || { [ "$accel" = auto ] && [ -w /dev/kvm ] && [ "$(cat "$verdict" 2>/dev/null)" != broken ]; }; then
    chosen=kvm
fi
set +e
if [ "$remote" = 1 ]; then
    # Two machines cannot both probe KVM: take it only when it is known to work.
    [ "$accel" = auto ] && [ "$(cat "$verdict" 2>/dev/null)" != ok ] && chosen=tcg
    machine_env out remote.sh
    machine_env exporter exporter.sh
    # shellcheck disable=SC2046 # network prints options to be split
    start_machine exporter "$chosen" 512 $(network exporter out 01)
    exporter_pid=$machine_pid
    # shellcheck disable=SC2046
    boot "$chosen" $(network out exporter 02)
    booted=$?
    [ "$booted" = 2 ] && booted=1
else
    suite=suite.sh
    [ "$wine" = 0 ] || suite=wine.sh
    machine_env out "$suite"
    boot "$chosen"
    booted=$?
fi
set -e
if [ "$booted" = 2 ]; then
    echo "usb-vm: KVM cannot run the guest here; using the software CPU" >&2
    sed -n '1,5p' "$run/out.qemu.log" >&2
    [ "$accel" = kvm ] && exit 1
    echo broken >"$verdict"
    chosen=tcg
    set +e
    boot tcg
    booted=$?
    set -e
fi
[ "$chosen" = kvm ] && [ "$remote" = 0 ] && echo ok >"$verdict"
stop_exporter

cat "$run/out/log" 2>/dev/null || true
elapsed=$(awk -v s="$started" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
if [ "$booted" != 0 ]; then
    echo "usb-vm: the guest did not finish the suite; its console:" >&2
    tail -40 "$run/out.console.log" >&2 || true
    tail -20 "$run/out.qemu.log" >&2 || true
    if [ "$remote" = 1 ]; then
        echo "usb-vm: the exporting machine's log:" >&2
        tail -40 "$run/exporter/log" >&2 || true
        tail -20 "$run/exporter.qemu.log" >&2 || true
    fi
    echo "usb-vm: FAILED after $elapsed s ($chosen, $smp CPUs)"
    exit 1
fi
status=$(cat "$run/out/status")
if [ "$status" != 0 ] && [ "$status" != 77 ] && [ "$remote" = 1 ]; then
    echo "usb-vm: the exporting machine's log:"
    tail -30 "$run/exporter/log" 2>/dev/null || true
fi
echo "usb-vm: suite exit status $status after $elapsed s ($chosen, $smp CPUs, kernel $(basename "$kernel_dir"))"
exit "$status"
