#!/usr/bin/env bash
# Runs a Windows program under Wine in the project's test prefix, creating the prefix and starting
# its server on first use. ctest uses it as the cross-compiling emulator; TARN_WINEPREFIX picks
# another prefix.
set -euo pipefail
# shellcheck source=scripts/lib/wine-env.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/wine-env.sh"
wine_prefix_ready
exec wine "$@"
