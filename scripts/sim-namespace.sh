#!/usr/bin/env bash
# sim-namespace.sh TREE COMMAND [ARGS...]
# Runs COMMAND where the unmodified libtarn_device.so finds a simulated device: in a private
# mount namespace whose /sys/bus and /dev are the tree that `tarn-devsim --sysfs-tree TREE`
# wrote (the pty stays reachable). Nothing changes outside the namespace. Needs root (unshare and
# mount); exits 77 without it, which the tests count as skipped.
set -euo pipefail
if [ $# -lt 2 ]; then
    echo "usage: $0 TREE COMMAND [ARGS...]" >&2
    exit 2
fi
tree=$(cd "$1" && pwd)
shift
if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
    echo "sim-namespace.sh: needs root and mount namespaces; skipped" >&2
    exit 77
fi
# The new /dev is a tmpfs of the namespace, built on a folder of the temporary folder that is
# unmounted and removed again once it is in place: nothing is left outside.
exec unshare --mount --propagation private bash -c '
    set -e
    tree=$1
    shift
    dev=$(mktemp -d)
    mount -t tmpfs -o mode=755 tmpfs "$dev"
    mkdir "$dev/pts"
    mount --bind /dev/pts "$dev/pts"
    for node in null zero full random urandom tty ptmx; do
        [ -e "/dev/$node" ] || continue
        touch "$dev/$node"
        mount --bind "/dev/$node" "$dev/$node"
    done
    cp -a "$tree/dev/." "$dev/"
    mount --bind "$tree/sys/bus" /sys/bus
    mount --rbind "$dev" /dev
    umount --recursive --lazy "$dev"
    rmdir "$dev"
    exec "$@"
' sim-namespace "$tree" "$@"
