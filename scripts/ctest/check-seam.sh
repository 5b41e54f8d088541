#!/usr/bin/env bash
# The subsystems' logic is written once above the platform seam: no platform conditionals or
# platform headers outside src/platform/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
hits=$(grep -rnE '#\s*if.*(_WIN32|__linux__|_MSC_VER)|#\s*include\s*<(windows|setupapi|unistd|termios|dirent|sys/[a-z]+)\.h>' \
    "$root/src/bridge" "$root/src/discovery" "$root/src/link" "$root/src/package" || true)
if [ -n "$hits" ]; then
    echo "platform code outside src/platform/:"
    echo "$hits"
    exit 1
fi
echo "OK: no platform code in the subsystems' logic"
