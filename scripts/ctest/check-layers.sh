#!/usr/bin/env bash
# check-layers.sh [FOLDER...]: the subsystems sit side by side below the bridge, so none of them
# includes anything of src/bridge/. Checks the given folders of src/, or all three subsystems.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
folders=("$@")
if [ ${#folders[@]} -eq 0 ]; then
    folders=(link discovery package)
fi
paths=()
for folder in "${folders[@]}"; do
    paths+=("$root/src/$folder")
done
hits=$(grep -rnE '#\s*include\s*"bridge/' "${paths[@]}" || true)
if [ -n "$hits" ]; then
    echo "a subsystem includes the bridge above it:"
    echo "$hits"
    exit 1
fi
echo "OK: ${folders[*]} include nothing of src/bridge/"
