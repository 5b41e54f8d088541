# shellcheck shell=bash
# Sourced by the Wine helpers: the project's test prefix (TARN_WINEPREFIX, or build/wineprefix in
# the source tree; a copy installed beside tarn-devsim takes WINEPREFIX, or Wine's own ~/.wine)
# and its persistent server. Defines wine_prefix_ready, which creates the prefix and starts the
# server on first use, and wine_prefix_stop. Not a program: it has no shebang.
tarn_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if [ -n "${TARN_WINEPREFIX:-}" ]; then
    WINEPREFIX=$TARN_WINEPREFIX
elif [ -f "$tarn_root/CMakePresets.json" ]; then
    WINEPREFIX=$tarn_root/build/wineprefix
else
    WINEPREFIX=${WINEPREFIX:-$HOME/.wine}
fi
# Wine takes only an absolute prefix.
[[ $WINEPREFIX == /* ]] || WINEPREFIX=$PWD/$WINEPREFIX
export WINEPREFIX
export WINEDEBUG=${WINEDEBUG:--all}
# Wine names Unix files in the character set of the locale: without one (a fresh machine, a CI
# job) every name outside ASCII is out of reach of its programs. Desktops run UTF-8.
if [ "$(LC_ALL=${LC_ALL:-${LC_CTYPE:-${LANG:-}}} locale charmap 2>/dev/null)" != UTF-8 ]; then
    export LC_ALL=C.UTF-8
fi
# No Mono or Gecko installer prompts: our programs need neither.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

# The server of this prefix, found by its working folder (server-<device>-<inode of the prefix>),
# so a server of another prefix on the same machine is never taken for it.
wine_server_pid() {
    local id pid
    id="server-$(stat -c %D "$WINEPREFIX")-$(printf %x "$(stat -c %i "$WINEPREFIX")")"
    for pid in $(pgrep -f wineserver); do
        case "$(readlink "/proc/$pid/cwd" 2>/dev/null)" in
        */"$id") echo "$pid" && return 0 ;;
        esac
    done
}

wine_prefix_ready() {
    mkdir -p "$(dirname "$WINEPREFIX")"
    (
        flock 9
        pidfile="$WINEPREFIX.server-pid"
        if [ ! -f "$pidfile" ] || ! kill -0 "$(cat "$pidfile")" 2>/dev/null; then
            # Start a persistent server and Wine's own services with every descriptor pointing at
            # /dev/null and the lock closed: services started by the test program itself would
            # inherit its output pipe and keep ctest waiting for an end of file that never comes,
            # and a server holding the lock would make every later caller wait until it exits.
            wine wineboot -i </dev/null >/dev/null 2>&1 9>&- || true
            wineserver -p </dev/null >/dev/null 2>&1 9>&- || true
            wine_server_pid >"$pidfile"
        fi
    ) 9>"$WINEPREFIX.lock"
}

# Stops this prefix's server and the services it runs, waiting until they are gone.
wine_prefix_stop() {
    [ -d "$WINEPREFIX" ] && command -v wineserver >/dev/null 2>&1 || return 0
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -w </dev/null >/dev/null 2>&1 || true
    rm -f "$WINEPREFIX.server-pid"
}
