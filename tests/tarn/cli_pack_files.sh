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
    ! grep -q "target folder" <<<"$out" || { echo "FAIL: an unreadable source blamed the target"; exit 1; }
    same "$work/keep.zip" "$work/keep.before"
    rm "$app/dangling"
    # A package name as long as the file system allows less the one suffix is replaced; a longer
    # one is named as too long, not as a folder to check.
    fits=$work/$(printf 'p%.0s' $(seq 230)).zip
    over=$work/$(printf 'q%.0s' $(seq 250)).zip
    t pack "$app" "$fits" >/dev/null 2>&1 && cp "$work/keep.before" "$over"
    expect_run 0 "packed $fits" t pack "$app" "$fits"
    expect_run 1 "is too long for its folder's file system" t pack "$app" "$over"
    ! grep -q "target folder" <<<"$out" || { echo "FAIL: a long name blamed the target folder"; exit 1; }
    same "$over" "$work/keep.before"
    rm "$fits" "$over"
fi
# A pack onto a folder fails whatever --force says, and leaves the folder as it was.
expect_run 1 "cannot create package (0x80010008)" t pack "$app" "$work/emptyfolder" --force
[ -d "$work/emptyfolder/inside" ] || { echo "FAIL: the folder changed"; exit 1; }
# Files beside the package whose names only resemble a temporary file of a killed pack stay.
lookalikes=(keep.zip.tarn-99999999-notes keep.zip.tarn-99999999-0.txt keep.zip.tarn-x-0
    keep.zip.tarn-99999999-0.tarn-1)
for name in "${lookalikes[@]}"; do echo mine >"$work/$name"; done
expect_run 0 "packed $work/keep.zip" t pack "$app" "$work/keep.zip"
for name in "${lookalikes[@]}"; do
    [ "$(cat "$work/$name")" = mine ] || { echo "FAIL: $name was removed"; exit 1; }
    rm "$work/$name"
done
# A package path that is a link: the package goes to the file it leads to and the link stays; an
# empty folder leaves that file as it was. A pipe there is refused before anything is packed.
if [ -z "$runner" ]; then
    cp "$work/keep.before" "$work/target.zip"
    ln -s target.zip "$work/link.zip"
    expect_run 1 "empty package (0x80010004)" t pack "$work/nofiles" "$work/link.zip"
    same "$work/target.zip" "$work/keep.before"
    expect_run 0 "packed $work/link.zip" t pack "$app" "$work/link.zip"
    [ -L "$work/link.zip" ] && [ "$(names "$work/target.zip")" = \
        "Application/ Application/main.lua Application/sub/ Application/sub/data.txt" ] ||
        { ls -la "$work"; echo "FAIL: the link was not followed"; exit 1; }
    mkfifo "$work/pipe.zip"
    expect_run 1 "cannot create package (0x80010008)" t pack "$app" "$work/pipe.zip" --force
    grep -qF "packed [" <<<"$out" && { echo "FAIL: packed for a pipe"; exit 1; }
    [ -p "$work/pipe.zip" ] || { echo "FAIL: the pipe was replaced"; exit 1; }
    rm "$work/link.zip" "$work/target.zip" "$work/pipe.zip"
fi
[ "$(ls "$work" | grep -c tarn-)" = 0 ] || { ls -la "$work"; echo "FAIL: a temporary file stayed"; exit 1; }

# --force replaces a file that is no package; an empty file needs no --force.
echo "notes" >"$work/notes.txt"
expect_run 0 "packed $work/notes.txt" t pack "$app" "$work/notes.txt" --force
: >"$work/empty.zip"
expect_run 0 "packed $work/empty.zip" t pack "$app" "$work/empty.zip"

# A folder that cannot be listed is warned about by name, its control characters escaped, and
# in the JSON document (as a user without the right to list it; root lists everything).
if [ -z "$runner" ]; then
    locked="$app/locked"$'\e'"[31m"
    mkdir -p "$locked" && echo x >"$locked/x"
    chmod 0 "$locked"
    chmod 755 "$work"
    as_user=()
    if [ "$(id -u)" = 0 ]; then
        as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
        mkdir "$work/out" && chown 65534 "$work/out"
    else
        mkdir "$work/out"
    fi
    warning="cannot list $app/locked\\x1b[31m; the package holds it as an empty folder"
    expect_run 0 "tarn: warning: $warning" "${as_user[@]}" "$tarn" pack "$app" "$work/out/locked.zip"
    ! grep -q $'\e' <<<"$out" || { echo "FAIL: an ESC reached the terminal"; exit 1; }
    "${as_user[@]}" "$tarn" --json pack "$app" "$work/out/locked.zip" 2>/dev/null |
        python3 -c 'import json, sys; assert json.load(sys.stdin)["warnings"] == [sys.argv[1]]' "$warning"
    chmod 755 "$locked"
    rm -rf "$locked"
fi

# A pack killed part-way leaves nothing behind: the next pack of the folder into itself holds
# exactly the source files, also beside a file named like a temporary package of a pack whose
# process is gone, which it neither packs nor removes but names. Info-ZIP's unzip tests the
# package. Natively, as root, once more without /proc (a private mount namespace): the package is
# then written in a private temporary folder, which the killed pack leaves and the next removes.
killed=$work/killed
mkdir -p "$killed"
for i in 1 2 3; do head -c 24000000 /dev/urandom >"$killed/r$i.bin"; done
echo small >"$killed/small.txt"
sources="Application/ Application/r1.bin Application/r2.bin Application/r3.bin Application/small.txt"
modes=(unnamed)
# (A sanitizer's runtime reads its settings and the leak check's threads from /proc.)
if [ -z "$runner" ] && [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null &&
    ! grep -qa -e __asan_init -e __tsan_init "$tarn"; then
    modes+=(named)
fi
for mode in "${modes[@]}"; do
    wrap=()
    [ "$mode" = named ] && wrap=(unshare -m sh -c 'mount -t tmpfs none /proc && exec "$@"' sh)
    rm -f "$killed/app.zip"
    (cd "$killed" && TARN_PACK_THREADS=1 exec "${wrap[@]}" $runner "$tarn" pack . app.zip \
        2>"$work/killed.err") &
    pid=$!
    # Killed once a file is in (its plain progress line), while the others are compressed; every
    # wrapper execs, so the pid is the packer's.
    for _ in $(seq 1200); do grep -q "^packed" "$work/killed.err" 2>/dev/null && break; sleep 0.05; done
    kill -9 "$pid"
    wait 2>/dev/null || true
    leftovers() { ls "$killed" | grep -v -e '^r[123]\.bin$' -e '^small\.txt$' || true; }
    left=$(leftovers)
    if [ "$mode" = unnamed ]; then
        # Under Wine the server deletes the marked file once it has seen the process end, a
        # moment after the kill.
        for _ in $(seq 100); do [ -n "$left" ] && [ -n "$runner" ] || break; sleep 0.05; left=$(leftovers); done
        [ -z "$left" ] || { ls -la "$killed"; echo "FAIL: the killed pack left $left"; exit 1; }
        echo junk >"$killed/app.zip.tarn-99999999-0"
    else
        [[ "$left" == app.zip.tarn-* ]] || { ls -la "$killed"; echo "FAIL: no named package"; exit 1; }
    fi
    said="packed app.zip"
    [ "$mode" = unnamed ] && said="temporary packages of this pack's: ./app.zip.tarn-99999999-0"
    (cd "$killed" && expect_run 0 "$said" "${wrap[@]}" $runner "$tarn" pack . app.zip)
    [ "$(names "$killed/app.zip")" = "$sources" ] ||
        { echo "FAIL: after a killed pack ($mode): $(names "$killed/app.zip")"; exit 1; }
    unzip -tq "$killed/app.zip" >/dev/null || { echo "FAIL: unzip rejects the package"; exit 1; }
    if [ "$mode" = unnamed ]; then
        [ "$(cat "$killed/app.zip.tarn-99999999-0")" = junk ] || { echo "FAIL: the look-alike went"; exit 1; }
        rm "$killed/app.zip.tarn-99999999-0"
    fi
    [ "$(ls "$killed" | grep -c tarn-)" = 0 ] || { ls -la "$killed"; echo "FAIL: a temporary file stayed"; exit 1; }
done
rm -f "$killed"/r?.bin
# A package kept private stays so (Wine shows no posix modes).
if [ -z "$runner" ]; then
    chmod 600 "$killed/app.zip"
    t pack "$killed" "$killed/app.zip" >/dev/null 2>&1
    [ "$(stat -c %a "$killed/app.zip")" = 600 ] || { echo "FAIL: the package is no longer 0600"; exit 1; }
fi

# tarn run's temporary package is private and gone when tarn ends, and one that a killed tarn run
# left behind is removed by the next (here without a device: the run stops after packing).
if [ -z "$runner" ]; then
    mkdir -p "$work/tmp" "$work/noroot"
    echo junk >"$work/tmp/tarn-run-99999999-abcdef.zip"
    echo mine >"$work/tmp/tarn-run-$$-abcdef.zip"
    TMPDIR=$work/tmp expect_run 5 "no device is listed" t --root "$work/noroot" run "$app" hello
    [ "$(ls "$work/tmp")" = "tarn-run-$$-abcdef.zip" ] ||
        { ls -la "$work/tmp"; echo "FAIL: tarn run left or removed the wrong files"; exit 1; }
fi

# Each limit is named with its file, and --json prints one document whatever the library prints.
# one_document LIMIT PATH-END TEXT COMMAND...: COMMAND's stdout is a single JSON document naming
# the limit and a path that ends as given; its stderr holds TEXT.
one_document() {
    local limit=$1 tail=$2 text=$3
    shift 3
    set +e
    "$@" >"$work/doc.json" 2>"$work/doc.err"
    set -e
    python3 - "$work/doc.json" "$limit" "$tail" <<'PY' || { cat "$work/doc.json" "$work/doc.err"; exit 1; }
import json, sys
document = json.loads(open(sys.argv[1], encoding="utf-8").read())
assert not document["ok"], document
if sys.argv[2]:
    assert document["limit"]["name"] == sys.argv[2], document
    assert document["limit"]["path"].replace("\\", "/").endswith(sys.argv[3]), document
PY
    grep -qF -- "$text" "$work/doc.err" || { cat "$work/doc.err"; echo "FAIL: no '$text'"; exit 1; }
    echo "ok: $limit: one document, '$text'"
}
limits=$work/limits
mkdir -p "$limits/huge"
echo x >"$limits/huge/small"
truncate -s 2G "$limits/huge/big.bin"
one_document file_too_large huge/big.bin "big.bin (2.00 GiB) is 2 GiB or larger" \
    t --json pack "$limits/huge" "$work/limit.zip"
if [ -z "$runner" ]; then
    mkdir -p "$limits/many"
    python3 -c 'import sys; [open("%s/f%d" % (sys.argv[1], i), "w").close() for i in range(65535)]' "$limits/many"
    one_document too_many_entries limits/many "holds 65536 entries, folders included" \
        t --json pack "$limits/many" "$work/limit.zip"
    # Folders through links: the library meets more entries than tarn's measuring.
    mkdir -p "$limits/linked/d"
    for i in $(seq 300); do mkdir "$limits/linked/d/$i"; done
    for i in $(seq 300); do ln -s d "$limits/linked/l$i"; done
    one_document too_many_entries "" "more than 65535 entries, folders included" \
        t --json pack "$limits/linked" "$work/limit.zip"
    long=$limits/long/$(printf 'd%.0s' $(seq 250))/$(printf 'e%.0s' $(seq 250))/$(printf 'f%.0s' $(seq 250))
    mkdir -p "$long"
    echo x >"$long/$(printf 'g%.0s' $(seq 250))"
    one_document path_too_long ggg "is longer than 1023 bytes" t --json pack "$limits/long" "$work/limit.zip"
    head -c 3000000 /dev/urandom >"$limits/huge/small"
    rm "$limits/huge/big.bin"
    # A full disk: writes past 100 blocks fail (EFBIG, the signal ignored), and the library says so.
    (trap '' XFSZ; ulimit -f 100; one_document "" "" "Error. Can't file write last." \
        t --json pack "$limits/huge" "$work/limit.zip")
fi
[ ! -e "$work/limit.zip" ] || { echo "FAIL: a failed pack left a package"; exit 1; }

# tarn.exe shows names as typed, in UTF-8 from the ANSI code page (Wine's, from LANG), and says so
# when a name holds characters the code page lacks.
if [ -n "$runner" ]; then
    export LANG=C.UTF-8
    mkdir -p "$work/wapp-é" "$work/wapp-€" "$work/wapp-Ω"
    echo x >"$work/wapp-é/a.txt"
    echo x >"$work/wapp-€/a.txt"
    (cd "$work" && expect_run 0 "packing wapp-é into wé.zip" t pack "wapp-é" "wé.zip")
    (cd "$work" && expect_run 0 "packed w€.zip" t pack "wapp-€" "w€.zip")
    (cd "$work" && t --json pack "wapp-é" "wé.zip" 2>/dev/null) |
        python3 -c 'import json, sys; assert json.load(sys.stdin)["package"] == "wé.zip"'
    (cd "$work" && expect_run 3 "wapp-Ω has characters outside the ANSI code page" t pack "wapp-Ω" "x.zip")
    # So does a name in the tree, which fails the pack instead of packing a look-alike ("..\x").
    mkdir -p "$work/wapp-names/sub"
    echo x >"$work/wapp-names/sub/..＼x"
    one_document name_outside_code_page "wapp-names/sub/..＼x" \
        "wapp-names/sub/..＼x has characters outside the ANSI code page" \
        t --json pack "$work/wapp-names" "$work/names.zip"
    [ ! -e "$work/names.zip" ] || { echo "FAIL: a look-alike was packed"; exit 1; }
fi
# A worker count that is no plain number from 1 to 256 is passed over, with a warning.
TARN_PACK_THREADS=0x10 expect_run 0 'tarn: warning: TARN_PACK_THREADS="0x10" is no whole number from 1 to 256; packing with' \
    t pack "$app" "$work/threads.zip"
echo "all pack file cases passed"
