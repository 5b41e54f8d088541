#!/usr/bin/env bash
# The Linux port on a real USB stack: boots a small virtual machine (Debian 12's own kernel under
# QEMU, a busybox initramfs), in which configfs gadgets on dummy_hcd present real CDC-ACM devices,
# and runs tests/usb_vm/suite.sh there against the unmodified libtarn_device.so, tarn and
# tarn-devsim of a Linux build. Prints the suite's output and exits with its status.
#
#   scripts/usb-vm.sh [--bin DIR] [--accel auto|kvm|tcg] [--smp N] [--timeout S] [--keep]
#                     [--only REGEX]
#
# --bin DIR    the build to test (default build/linux/bin); it needs tarn, tarn-devsim,
#              host_example and libtarn_device.so
# --accel      auto (default) tries KVM and falls back to QEMU's software CPU when KVM is missing
#              or cannot run the guest; the verdict is kept in build/usb-vm/kvm-verdict
# --smp N      virtual CPUs (default: the CPUs this process may use, at most 4)
# --timeout S  power the machine off after S seconds (default 900); the run then fails
# --keep       keep the run folder (build/usb-vm/run.*) with the guest's console log
# --only REGEX run only the suite's checks whose function matches (tests/usb_vm/suite.sh)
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
while [ $# -gt 0 ]; do
    case "$1" in
    --bin) bin=$(cd "$2" && pwd); shift 2 ;;
    --accel) accel=$2; shift 2 ;;
    --smp) smp=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --only) only=$2; shift 2 ;;
    -h | --help) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "usage: $0 [--bin DIR] [--accel auto|kvm|tcg] [--smp N] [--timeout S] [--keep] [--only REGEX]" >&2; exit 3 ;;
    esac
done
case "$accel" in auto | kvm | tcg) ;; *) echo "usb-vm: --accel is auto, kvm or tcg" >&2; exit 3 ;; esac
# The guest mounts its own /tmp over the host's.
case "$bin/" in /tmp/*) echo "usb-vm: the guest cannot see $bin (its /tmp is its own); skipped: build outside /tmp to run it" >&2; exit 77 ;; esac
for program in tarn tarn-devsim host_example libtarn_device.so; do
    [ -e "$bin/$program" ] || { echo "usb-vm: $bin/$program is missing; build the linux preset first" >&2; exit 3; }
done
if [ "$(id -u)" -ne 0 ]; then
    echo "usb-vm: needs root (QEMU shares the whole root with the guest); skipped" >&2
    exit 77
fi
for tool in qemu-system-x86_64 cpio busybox; do
    command -v "$tool" >/dev/null || { echo "usb-vm: $tool is missing; run scripts/install-deps.sh" >&2; exit 3; }
done
[ -n "$smp" ] || { smp=$(nproc); [ "$smp" -le 4 ] || smp=4; }

cache=$root/build/usb-vm
mkdir -p "$cache"
started=$(date +%s.%N)
run=
qemu_pid=
stop_qemu() {
    if [ -n "$qemu_pid" ]; then
        kill "$qemu_pid" 2>/dev/null || true
        wait "$qemu_pid" 2>/dev/null || true
        qemu_pid=
    fi
}
cleanup() {
    stop_qemu
    [ -n "$run" ] || return 0
    if [ "$keep" -eq 1 ]; then echo "usb-vm: kept $run" >&2; else rm -rf "$run"; fi
}
trap cleanup EXIT

kernel_dir=$(usb_vm_kernel "$cache/kernel")
run=$(mktemp -d "$cache/run.XXXXXX")
mkdir -p "$run/out"
initramfs=$run/initramfs.cpio
usb_vm_initramfs "$kernel_dir" "$root/tests/usb_vm/init" "$initramfs"
# What the guest's /init runs, read from the writable share: absolute paths, as on the host.
{
    printf 'USB_VM_SUITE=%q\n' "$root/tests/usb_vm/suite.sh"
    printf 'USB_VM_BIN=%q\n' "$bin"
    printf 'USB_VM_SOURCE=%q\n' "$root"
    printf 'USB_VM_ONLY=%q\n' "$only"
} >"$run/out/env"

# boot ACCEL: runs the machine until it powers off, the timeout passes, or (under KVM) the guest
# cannot get going; 0 when the guest's /init ran the suite to its end, 2 when KVM failed.
boot() {
    local with=$1 cpu=max
    [ "$with" = kvm ] && cpu=host
    rm -f "$run/out/booted" "$run/out/status"
    qemu-system-x86_64 -accel "$with" -cpu "$cpu" -m 1024 -smp "$smp" \
        -nodefaults -no-reboot -display none -monitor none \
        -serial "file:$run/console.log" \
        -kernel "$kernel_dir/kernel" -initrd "$initramfs" \
        -append "console=ttyS0 quiet loglevel=3 panic=-1" \
        -virtfs "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap" \
        -virtfs "local,path=$run/out,mount_tag=out,security_model=none" \
        >"$run/qemu.log" 2>&1 &
    qemu_pid=$!
    local waited=0 step=0.2
    while kill -0 "$qemu_pid" 2>/dev/null; do
        if [ "$with" = kvm ] && [ ! -e "$run/out/booted" ]; then
            # A KVM that cannot run a stock kernel hangs in its instruction emulator, silently
            # or with an emulation failure, before the guest's /init starts.
            if grep -q "KVM internal error\|emulation failure\|kvm run failed" "$run/qemu.log" ||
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
    if [ "$with" = kvm ] && [ ! -e "$run/out/booted" ] && grep -qi kvm "$run/qemu.log"; then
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
boot "$chosen"
booted=$?
set -e
if [ "$booted" = 2 ]; then
    echo "usb-vm: KVM cannot run the guest here; using the software CPU" >&2
    sed -n '1,5p' "$run/qemu.log" >&2
    [ "$accel" = kvm ] && exit 1
    echo broken >"$verdict"
    chosen=tcg
    set +e
    boot tcg
    booted=$?
    set -e
fi
[ "$chosen" = kvm ] && echo ok >"$verdict"

cat "$run/out/log" 2>/dev/null || true
elapsed=$(awk -v s="$started" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
if [ "$booted" != 0 ]; then
    echo "usb-vm: the guest did not finish the suite; its console:" >&2
    tail -40 "$run/console.log" >&2 || true
    tail -20 "$run/qemu.log" >&2 || true
    echo "usb-vm: FAILED after $elapsed s ($chosen, $smp CPUs)"
    exit 1
fi
status=$(cat "$run/out/status")
echo "usb-vm: suite exit status $status after $elapsed s ($chosen, $smp CPUs, kernel $(basename "$kernel_dir"))"
exit "$status"
