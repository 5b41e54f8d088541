#!/usr/bin/env bash
# run-fuzzer.sh FUZZER SEED_DIR SECONDS [LIBFUZZER_OPTIONS...]
# Runs a libFuzzer target for SECONDS from a copy of its committed seed corpus (new inputs go to
# the copy, so the committed seeds stay as they are). A crash leaves its input in the fuzzer's
# folder as crash-* and fails the run.
set -euo pipefail
fuzzer=$1 seeds=$2 seconds=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$seeds/." "$work/"
cd "$(dirname "$fuzzer")"
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "$@" "$work"
