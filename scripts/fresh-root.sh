#!/usr/bin/env bash
# Runs a command in a newly made Debian 12 root that holds only a minimal system and a clean clone
# of this checkout's committed HEAD: the closest thing to a new machine, so a set-up step that
# only this machine's packages made unnecessary shows up as a failure.
#
#   scripts/fresh-root.sh [--keep] COMMAND...
#   scripts/fresh-root.sh bash scripts/test.sh
#   scripts/fresh-root.sh 'bash scripts/demo.sh && bash scripts/test.sh'
#
# COMMAND runs as root with bash -c in the clone (/src inside the root); the exit status is
# COMMAND's. The root lives under ${FRESH_DIR:-/tmp/tarn-fresh} and is removed afterwards unless
# --keep is given. Needs root and the Debian package mirror; installs mmdebstrap if it is missing.
# Exits 75 without running COMMAND when no root can be made (not root, no mmdebstrap, no mirror).
set -euo pipefail

cannot() {
    echo "fresh-root: cannot make a fresh root: $*" >&2
    exit 75
}

keep=0
while [ $# -gt 0 ]; do
    case "$1" in
    --keep) keep=1; shift ;;
    -h | --help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) break ;;
    esac
done
[ $# -gt 0 ] || { echo "usage: fresh-root.sh [--keep] COMMAND..." >&2; exit 2; }
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ "$(id -u)" -eq 0 ] || cannot "needs root"
command -v unshare >/dev/null 2>&1 || cannot "unshare is missing"
if ! command -v mmdebstrap >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap \
        >/dev/null 2>&1 || cannot "mmdebstrap is not installed and apt-get could not install it"
fi

base=${FRESH_DIR:-/tmp/tarn-fresh}
mkdir -p "$base"
root=$(cd "$(mktemp -d "$base/root.XXXXXX")" && pwd -P)
root_id=$(stat -c %d:%i "$root")
# The processes whose root is the fresh root or a folder inside it (a chroot the command made
# there): the root itself known by its device and inode, a folder inside it by its resolved path,
# which the kernel gives without links or a trailing slash.
processes_in_root() {
    local proc own
    for proc in /proc/[0-9]*; do
        own=$(readlink "$proc/root" 2>/dev/null) || continue
        if [[ $own == "$root"/* ]] || [ "$(stat -L -c %d:%i "$proc/root" 2>/dev/null)" = "$root_id" ]; then
            echo "${proc#/proc/}"
        fi
    done
}
# Whatever the command left running inside the root (a persistent wineserver, say) is ended, so
# nothing outlives the run or keeps the root busy: asked to end, then killed after 5 s.
stop_leftovers() {
    local pids signal
    for signal in TERM KILL; do
        pids=$(processes_in_root)
        [ -n "$pids" ] || return 0
        echo "fresh-root: ending what the command left running (SIG$signal): ${pids//$'\n'/ }" >&2
        # shellcheck disable=SC2086 # one pid a word
        kill -s "$signal" $pids 2>/dev/null || true
        for _ in $(seq 50); do
            [ -n "$(processes_in_root)" ] || return 0
            sleep 0.1
        done
    done
    pids=$(processes_in_root)
    echo "fresh-root: still running in $root: ${pids//$'\n'/ }" >&2
}
cleanup() {
    stop_leftovers
    if [ "$keep" -eq 0 ]; then rm -rf --one-file-system "$root"; else echo "fresh-root: kept $root" >&2; fi
}
trap cleanup EXIT

echo "fresh-root: making a Debian 12 root in $root" >&2
mmdebstrap --quiet --variant=minbase --include=ca-certificates,git bookworm "$root" >&2 ||
    cannot "mmdebstrap failed (is the Debian mirror reachable?)"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
git clone --quiet --no-local "$repo" "$root/src"
echo "fresh-root: cloned $(git -C "$root/src" rev-parse --short HEAD); running: $*" >&2

# A private mount namespace: every mount made for the root goes away with it.
set +e
unshare --mount --propagation private /bin/bash -s "$root" "$*" <<'INNER'
set -e
root=$1 command=$2
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/tmp"
exec chroot "$root" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c "cd /src && $command"
INNER
status=$?
set -e
echo "fresh-root: exit status $status" >&2
exit $status
