#!/usr/bin/env bash
# The subsystems sit side by side below the bridge, and what they share below them: none of them
# includes anything of src/bridge/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
folders=(link discovery package common)
hits=$(cd "$root/src" && grep -rnE '#\s*include\s*"bridge/' "${folders[@]}" || true)
if [ -n "$hits" ]; then
    echo "a subsystem includes the bridge above it:"
    echo "$hits"
    exit 1
fi
echo "OK: ${folders[*]} include nothing of src/bridge/"
