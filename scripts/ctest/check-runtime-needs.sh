#!/usr/bin/env bash
# check-runtime-needs.sh README BINARY...
# Each Linux binary asks of the machine only glibc, at most the version README.md states ("needs
# glibc 2.N or newer"): no GLIBCXX_, CXXABI_ or GCC_ version (libstdc++ and libgcc are linked in)
# and no library but glibc's own (zlib is linked in too).
set -euo pipefail
readme=$1
shift
fail() { echo "FAIL: $*"; exit 1; }
floor=$(sed -n 's/.*needs glibc \(2\.[0-9]\+\) or newer.*/\1/p' "$readme" | sort -u)
[ "$(wc -w <<<"$floor")" = 1 ] ||
    fail "$readme states no one glibc floor (\"needs glibc 2.N or newer\"): '${floor//$'\n'/ }'"
# "FILE VERSION" for each version a binary needs, from readelf's listing of its version needs.
# shellcheck disable=SC2016 # awk's fields, not the shell's
needs_program='
    /^Version needs section/ { inside = 1; next }
    /^Version / { inside = 0 }
    inside {
        for (i = 1; i < NF; i++) {
            if ($i == "File:") file = $(i + 1)
            if ($i == "Name:") print file, $(i + 1)
        }
    }'
glibc='^GLIBC_2\.[0-9.]+$'
status=0
for binary in "$@"; do
    name=$(basename "$binary")
    needs=$(readelf -V -W "$binary" | awk "$needs_program")
    highest=$(awk -v glibc="$glibc" '$2 ~ glibc { sub(/^GLIBC_/, "", $2); print $2 }' <<<"$needs" |
        sort -V | tail -1)
    others=$(awk -v glibc="$glibc" '$2 !~ glibc { print $2 " (" $1 ")" }' <<<"$needs" |
        sort -uV | xargs)
    libraries=$(readelf -d -W "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | xargs)
    echo "$name: GLIBC_${highest:-none} at most (the floor: $floor); libraries: $libraries"
    if [ -n "$others" ]; then
        echo "FAIL: $name needs versions glibc does not give: $others"
        status=1
    fi
    newer=$(printf '%s\n' "${highest:-2.0}" "$floor" | sort -V | tail -1)
    if [ "$newer" != "$floor" ]; then
        echo "FAIL: $name needs GLIBC_$highest, above the floor $floor that $readme states"
        status=1
    fi
    for library in $libraries; do
        case "$library" in
        libc.so.6 | libm.so.6 | libpthread.so.0 | libdl.so.2 | librt.so.1 | ld-linux-x86-64.so.2) ;;
        *) echo "FAIL: $name needs $library, which is not glibc's"; status=1 ;;
        esac
    done
done
[ "$status" = 0 ] && echo "OK"
exit "$status"
