#!/usr/bin/env bash
# cli_pack_files.sh TARN [RUNNER]: `tarn pack` and `tarn run` never pack their own package and
# never touch a file they did not make; a failure names what it could not read. RUNNER (e.g.
# scripts/wine-run.sh) runs a cross-built tarn.exe. No device is needed: every case stops before
# the link.
set -euo pipefail
tarn=$1 runner=${2:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../support/sim.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
t() { $runner "$tarn" "$@"; }
names() { python3 -c 'import sys, zipfile; print(" ".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' "$1"; }
same() { cmp -s "$1" "$2" || { echo "FAIL: $1 changed"; exit 1; }; }

app=$work/app
mkdir -p "$app/sub"
echo 'print("hi")' >"$app/main.lua"
echo 'data' >"$app/sub/data.txt"

# The package inside the folder it packs: twice, so the second run meets the first package.
for run in 1 2; do
    (cd "$app" && expect_run 0 "packed app.zip" timeout 60 $runner "$tarn" pack . app.zip)
    [ "$(names "$app/app.zip")" = "Application/ Application/main.lua Application/sub/ Application/sub/data.txt" ] ||
        { echo "FAIL: run $run packed $(names "$app/app.zip")"; exit 1; }
done
[ "$(ls "$app")" = "$(printf 'app.zip\nmain.lua\nsub')" ] || { ls -la "$app"; exit 1; }
rm "$app/app.zip"

# Each refusal and failure leaves what was at the package path as it was.
cp "$app/main.lua" "$work/main.keep"
t pack "$app" "$work/keep.zip" >/dev/null 2>&1
cp "$work/keep.zip" "$work/keep.before"
expect_run 3 "is not a folder; nothing was packed" t pack "$work/typo" "$work/keep.zip"
same "$work/keep.zip" "$work/keep.before"
expect_run 3 "is not a folder; nothing was packed" t pack "$app/main.lua" "$work/keep.zip"
expect_run 3 "is not a folder" t run "$work/typo" hello
mkdir -p "$work/emptyfolder/inside"
expect_run 3 "is a folder; name the package file to write" t pack "$app" "$work/emptyfolder"
[ -d "$work/emptyfolder/inside" ] || { echo "FAIL: the folder changed"; exit 1; }
expect_run 3 "exists and is no ZIP package; --force replaces it" t pack "$app" "$app/main.lua"
same "$app/main.lua" "$work/main.keep"
mkdir "$work/nofiles"
expect_run 1 "empty package (0x80010004)" t pack "$work/nofiles" "$work/keep.zip"
same "$work/keep.zip" "$work/keep.before"
# (Wine's directory search does not list a link that leads nowhere.)
if [ -z "$runner" ]; then
    ln -s nowhere "$app/dangling"
    expect_run 1 "tarn: cannot read $app/dangling" t pack "$app" "$work/keep.zip"
    same "$work/keep.zip" "$work/keep.before"
    rm "$app/dangling"
fi
[ "$(ls "$work" | grep -c tarn-)" = 0 ] || { ls -la "$work"; echo "FAIL: a temporary file stayed"; exit 1; }

# --force replaces a file that is no package; an empty file needs no --force.
echo "notes" >"$work/notes.txt"
expect_run 0 "packed $work/notes.txt" t pack "$app" "$work/notes.txt" --force
: >"$work/empty.zip"
expect_run 0 "packed $work/empty.zip" t pack "$app" "$work/empty.zip"

# A folder that cannot be listed is warned about by name (as a user without the right to list
# it; root lists everything).
if [ -z "$runner" ]; then
    mkdir -p "$app/locked" && echo x >"$app/locked/x"
    chmod 0 "$app/locked"
    chmod 755 "$work"
    as_user=()
    if [ "$(id -u)" = 0 ]; then
        as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
        mkdir "$work/out" && chown 65534 "$work/out"
    else
        mkdir "$work/out"
    fi
    expect_run 0 "tarn: warning: cannot list $app/locked; the package holds it as an empty folder" \
        "${as_user[@]}" "$tarn" pack "$app" "$work/out/locked.zip"
    chmod 755 "$app/locked"
fi
# A worker count that is no plain number from 1 to 256 is passed over, with a warning.
TARN_PACK_THREADS=0x10 expect_run 0 'tarn: warning: TARN_PACK_THREADS="0x10" is no whole number from 1 to 256; packing with' \
    t pack "$app" "$work/threads.zip"
echo "all pack file cases passed"
