#!/usr/bin/env bash
# readme_tables.sh TARN README: the README's tables of result codes, exit statuses, commands and
# options are exactly what `tarn codes --markdown` and `tarn completion markdown` print, so the
# guide and the program cannot drift apart.
set -euo pipefail
tarn=$1 readme=$2
status=0
while IFS= read -r line; do
    [ -z "$line" ] && continue
    grep -qxF -- "$line" "$readme" || { echo "README lacks: $line"; status=1; }
done < <("$tarn" codes --markdown; "$tarn" completion markdown)
# And no row of the README's command table is one the program no longer has. (Printed once:
# `grep -q` on tarn's pipe may close it before tarn has written all, which tarn reports.)
table=$("$tarn" completion markdown)
while IFS= read -r line; do
    grep -qxF -- "$line" <<<"$table" || { echo "README has a stale row: $line"; status=1; }
done < <(sed -n '/^| command | option | what it does |$/,/^$/p' "$readme" | grep '^|')
[ $status = 0 ] && echo "OK: the README carries every row of tarn codes --markdown and tarn completion markdown"
exit $status
