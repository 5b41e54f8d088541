#!/usr/bin/env bash
# bench-first-call.sh [--runs N] [--jobs N] BINDIR...
# A measurement, not a test: how often a Windows build's first-call processes crash at exit under
# Wine. For each BINDIR (a folder holding tarn.exe, first_call_probe.exe and the tarn_device DLL,
# e.g. build/win32/bin) it runs `tarn.exe list` and `first_call_probe.exe set-console-write` N
# times each (default 1000), J at a time (default 16), through scripts/wine-run.sh, and prints
# one table row per program: runs, crashes (ended by a signal) and other failures (any other
# non-zero status). The output of the first crashed runs is kept in BINDIR/bench-first-call.log.
set -euo pipefail
scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
runs=1000
jobs=16
while [ $# -gt 0 ]; do
    case "$1" in
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    -h | --help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) break ;;
    esac
done
[ $# -gt 0 ] || { echo "usage: $0 [--runs N] [--jobs N] BINDIR..." >&2; exit 3; }

# Prints each run's exit status on a line of its own; keeps the output of crashed runs.
run_many() {
    local dir=$1
    shift
    seq "$runs" | xargs -P "$jobs" -I{} bash -c '
        cd "$1" && shift 2
        out=$("$@" 2>&1) && status=0 || status=$?
        echo "$status"
        [ "$status" -gt 128 ] && printf "=== run %s: status %s\n%s\n" "$0" "$status" "$out" >>"$LOG"
        true' {} "$dir" _ "$@"
}

printf '%-28s %-40s %6s %8s %8s\n' folder program runs crashes failures
for dir in "$@"; do
    dir=$(cd "$dir" && pwd)
    log=$dir/bench-first-call.log
    : >"$log"
    for program in "tarn.exe list" "first_call_probe.exe set-console-write"; do
        read -r -a words <<<"$program"
        statuses=$(LOG=$log run_many "$dir" "$scripts/wine-run.sh" "./${words[0]}" "${words[@]:1}")
        crashes=$(awk '$1 > 128' <<<"$statuses" | wc -l)
        failures=$(awk '$1 != 0 && $1 <= 128' <<<"$statuses" | wc -l)
        printf '%-28s %-40s %6s %8s %8s\n' "$(basename "$(dirname "$dir")")/$(basename "$dir")" \
            "$program" "$(wc -l <<<"$statuses")" "$crashes" "$failures"
    done
done
