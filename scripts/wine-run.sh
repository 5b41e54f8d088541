#!/usr/bin/env bash
# Runs a Windows program under Wine in the project's test prefix, creating the prefix and starting
# its server on first use. ctest uses it as the cross-compiling emulator; TARN_WINEPREFIX picks
# another prefix.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX=${TARN_WINEPREFIX:-$root/build/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer prompts: our programs need neither.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
mkdir -p "$(dirname "$WINEPREFIX")"
(
    flock 9
    pidfile="$WINEPREFIX.server-pid"
    if [ ! -f "$pidfile" ] || ! kill -0 "$(cat "$pidfile")" 2>/dev/null; then
        # Start a persistent server and Wine's own services with every descriptor pointing at
        # /dev/null: services started by the test program itself would inherit its output pipe
        # and keep ctest waiting for an end of file that never comes.
        wine wineboot -i </dev/null >/dev/null 2>&1 || true
        wineserver -p </dev/null >/dev/null 2>&1 || true
        pgrep -n -f "wineserver" >"$pidfile"
    fi
) 9>"$WINEPREFIX.lock"
exec wine "$@"
