#!/usr/bin/env bash
# cli_pack_hostile.sh TARN [RUNNER]: `tarn pack` in a folder that others write. A stranger who
# swaps every new name beside the package for a link never gets a file written through it;
# nothing the pack did not make is removed; and the package never holds a package, whatever lies
# beside it or runs at the same time. RUNNER (scripts/wine-run.sh) runs a cross-built tarn.exe:
# the cases that need other users run natively as root only.
set -euo pipefail
tarn=$1 runner=${2:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../support/sim.sh"
work=$(mktemp -d)
chmod 755 "$work"
swapper=
trap '[ -n "$swapper" ] && kill "$swapper" 2>/dev/null; rm -rf "$work"' EXIT
names() { python3 -c 'import sys, zipfile; print(" ".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' "$1"; }
sources="Application/ Application/main.lua Application/sub/ Application/sub/data.txt"
make_app() {
    mkdir -p "$1/sub"
    echo 'print("hi")' >"$1/main.lua"
    echo 'data' >"$1/sub/data.txt"
}
holds_sources() {
    [ "$(names "$1")" = "$sources" ] || { echo "FAIL: $2: the package holds $(names "$1")"; exit 1; }
}
native_root=0
[ -z "$runner" ] && [ "$(id -u)" = 0 ] && native_root=1
stranger=(setpriv --reuid=65533 --regid=65533 --clear-groups)
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)

# The package never holds a package: each row packs a folder into itself once something that
# could end up inside lies beside it or runs at once.
row_two_at_once() {
    local app=$1
    $runner "$tarn" pack "$app" "$app/app.zip" >"$work/one.out" 2>&1 &
    local first=$!
    $runner "$tarn" pack "$app" "$app/app.zip" >"$work/two.out" 2>&1 || { cat "$work/two.out"; return 1; }
    wait "$first" || { cat "$work/one.out"; return 1; }
}
row_live_pid() {
    echo junk >"$1/app.zip.tarn-$$-0"
    $runner "$tarn" pack "$1" "$1/app.zip" >/dev/null 2>&1
    [ "$(cat "$1/app.zip.tarn-$$-0")" = junk ]
}
# Under Wine a fresh server gives services.exe pid 56.
row_pid_56() {
    echo junk >"$1/app.zip.tarn-56-0"
    $runner "$tarn" pack "$1" "$1/app.zip" >/dev/null 2>&1
    [ "$(cat "$1/app.zip.tarn-56-0")" = junk ]
}
# Another user's old package in a folder all may write, replaced by an unprivileged user: no
# hard link to it may be made (protected_hardlinks), and none is needed.
row_other_users_package() {
    chmod 777 "$1"
    $runner "$tarn" pack "$1" "$1/app.zip" >/dev/null 2>&1
    chown 65533:65533 "$1/app.zip"
    chmod 666 "$1/app.zip"
    chmod -R a+rX "$1"
    "${nobody[@]}" "$tarn" pack "$1" "$1/app.zip" >"$work/nobody.out" 2>&1 || { cat "$work/nobody.out"; return 1; }
}
rows=(two_at_once live_pid pid_56)
[ "$native_root" = 1 ] && rows+=(other_users_package)
for row in "${rows[@]}"; do
    app=$work/row-$row
    make_app "$app"
    "row_$row" "$app" || { echo "FAIL: $row"; exit 1; }
    holds_sources "$app/app.zip" "$row"
    echo "ok: the package never holds a package: $row"
done
[ "$native_root" = 1 ] && echo "(protected_hardlinks is $(cat /proc/sys/fs/protected_hardlinks))"
echo "skipped: a file system without hard links (no FUSE passthrough or FAT image without new packages)"
[ "$native_root" = 1 ] || { echo "the hostile folder needs a native run as root; skipped"; exit 0; }

# A hostile folder, packed by root and by an unprivileged user: a stranger renames away every new
# name beside the package and puts a link to the sentinel in its place. The sentinel, a private
# file of the packer's in a folder the stranger cannot list, stays as it was.
hostile() {
    local who=$1 owner=$2
    shift 2
    local shared=$work/shared-$who vault=$work/vault-$who app=$work/app-$who
    make_app "$app"
    chmod -R a+rX "$app"
    mkdir -m 777 "$shared"
    mkdir -m 700 "$vault"
    head -c 4096 /dev/urandom >"$vault/sentinel"
    chmod 600 "$vault/sentinel"
    cp "$vault/sentinel" "$work/sentinel-$who.copy"
    chown -R "$owner" "$vault"
    "${stranger[@]}" /usr/bin/python3 - "$shared" "$vault/sentinel" <<'PY' &
import os, sys, time
shared, sentinel = sys.argv[1], sys.argv[2]
done = {"app.zip"}
while True:
    for name in os.listdir(shared):
        if name in done:
            continue
        path = os.path.join(shared, name)
        try:
            if not os.path.islink(path):
                os.rename(path, path + ".moved")
                done.add(name + ".moved")
            os.symlink(sentinel, path)
        except OSError:
            pass
        done.add(name)
    time.sleep(0)
PY
    swapper=$!
    sleep 0.2
    local packed=0
    for _ in $(seq 20); do
        if "$@" "$tarn" pack "$app" "$shared/app.zip" >"$work/hostile.out" 2>&1; then
            packed=$((packed + 1))
            [ ! -L "$shared/app.zip" ] && holds_sources "$shared/app.zip" "hostile, $who"
        fi
    done
    kill "$swapper"
    wait "$swapper" 2>/dev/null || true
    swapper=
    cmp -s "$vault/sentinel" "$work/sentinel-$who.copy" || { echo "FAIL: $who: the sentinel changed"; exit 1; }
    echo "ok: hostile folder, $who: $packed of 20 packs done, $(ls "$shared" | grep -c '\.moved$') names swapped, the sentinel as it was"
}
hostile root 0:0
hostile user 65534:65534 "${nobody[@]}"

# Names that look like temporary packages beside the package: none of them is removed or changed,
# and the pack names them.
beside=$work/beside
make_app "$beside"
head -c 100 /dev/urandom >"$work/sentinel"
cp "$work/sentinel" "$work/sentinel.copy"
echo copy >"$beside/app.zip.tarn-2024-06"
echo theirs >"$beside/app.zip.tarn-7-7" && chown 65533:65533 "$beside/app.zip.tarn-7-7"
ln -s "$work/sentinel" "$beside/app.zip.tarn-8-8"
echo live >"$beside/app.zip.tarn-$$-0"
echo zero >"$beside/app.zip.tarn-0-0"
# Each item but the package: name, size, owner, mode, link target (no column widths to shift).
look_alikes() { find "$beside" -mindepth 1 -maxdepth 1 ! -name app.zip -printf '%f %s %U:%G %m %l\n' | sort; }
look_alikes >"$work/before"
expect_run 0 "temporary packages of this pack's" "$tarn" pack "$beside" "$beside/app.zip"
holds_sources "$beside/app.zip" "look-alikes"
for name in app.zip.tarn-2024-06 app.zip.tarn-7-7 app.zip.tarn-8-8 "app.zip.tarn-$$-0" app.zip.tarn-0-0; do
    grep -qF "$beside/$name" <<<"$out" || { echo "FAIL: $name was not named"; exit 1; }
done
look_alikes | diff - "$work/before" ||
    { echo "FAIL: a look-alike changed"; exit 1; }
cmp -s "$work/sentinel" "$work/sentinel.copy" || { echo "FAIL: the sentinel changed"; exit 1; }
echo "all hostile folder cases passed"
