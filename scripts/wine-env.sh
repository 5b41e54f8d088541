# shellcheck shell=bash
# Sourced by the Wine helpers: the project's test prefix (TARN_WINEPREFIX, or build/wineprefix in
# the source tree) and its persistent server. Defines wine_prefix_ready, which creates the prefix
# and starts the server on first use.
tarn_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX=${TARN_WINEPREFIX:-$tarn_root/build/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer prompts: our programs need neither.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

wine_prefix_ready() {
    mkdir -p "$(dirname "$WINEPREFIX")"
    (
        flock 9
        pidfile="$WINEPREFIX.server-pid"
        if [ ! -f "$pidfile" ] || ! kill -0 "$(cat "$pidfile")" 2>/dev/null; then
            # Start a persistent server and Wine's own services with every descriptor pointing at
            # /dev/null: services started by the test program itself would inherit its output
            # pipe and keep ctest waiting for an end of file that never comes.
            wine wineboot -i </dev/null >/dev/null 2>&1 || true
            wineserver -p </dev/null >/dev/null 2>&1 || true
            pgrep -n -f "wineserver" >"$pidfile"
        fi
    ) 9>"$WINEPREFIX.lock"
}
