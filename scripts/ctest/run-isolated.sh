#!/usr/bin/env bash
# run-isolated.sh PROGRAM LIBRARY [ARGS...]
# Copies a program and the library alone into an empty folder and runs it there (under Wine for
# a .exe), so a library that needs anything beside itself fails to load.
set -euo pipefail
scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
program=$1 library=$2
shift 2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$program" "$library" "$dir/"
cd "$dir"
name=$(basename "$program")
case "$name" in
*.exe) "$scripts/wine-run.sh" "./$name" "$@" ;;
*) LD_LIBRARY_PATH="$dir" "./$name" "$@" ;;
esac
