#!/usr/bin/env bash
# readme_tables.sh TARN README: the README's result-code and exit-status tables are exactly what
# `tarn codes --markdown` prints, so the guide and the program cannot drift apart.
set -euo pipefail
tarn=$1 readme=$2
status=0
while IFS= read -r line; do
    [ -z "$line" ] && continue
    grep -qxF -- "$line" "$readme" || { echo "README lacks: $line"; status=1; }
done < <("$tarn" codes --markdown)
[ $status = 0 ] && echo "OK: the README carries every row of tarn codes --markdown"
exit $status
