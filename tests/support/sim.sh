# shellcheck shell=bash
# Sourced by the test scripts; not a program, so no shebang. start_sim LOG [OPTIONS...] starts
# "$devsim" (the caller sets it) in the background with OPTIONS, its stdin from "$sim_input" when
# set, waits until it says it is ready and sets sim_pid and sim_pty; stop_sim stops it (the
# caller's EXIT trap should call it). expect_run checks a command's status and output.
sim_pid=
sim_pty=
stop_sim() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
        sim_pid=
    fi
}
start_sim() {
    local log=$1
    shift
    # Emptied first: the redirection below runs in the background child, maybe only after the
    # first look for "ready", which would then find the line of a simulator that used LOG before.
    : >"$log"
    "$devsim" "$@" <"${sim_input:-/dev/null}" >"$log" 2>&1 &
    sim_pid=$!
    # Registering in a Wine prefix can take a while.
    for _ in $(seq 600); do
        grep -q "^tarn-devsim: ready" "$log" 2>/dev/null && break
        kill -0 "$sim_pid" 2>/dev/null || { cat "$log"; echo "tarn-devsim did not start"; exit 1; }
        sleep 0.05
    done
    grep -q "^tarn-devsim: ready" "$log" || { cat "$log"; echo "tarn-devsim not ready"; exit 1; }
    sim_pty=$(sed -n 's/^tarn-devsim: device on //p' "$log")
}

# expect_run STATUS TEXT COMMAND...: runs COMMAND, checks its exit status and that TEXT appears in
# its combined output (which stays in $out).
expect_run() {
    local status=$1 text=$2
    shift 2
    set +e
    out=$("$@" 2>&1 | tr -d '\r')
    local got=${PIPESTATUS[0]}
    set -e
    if [ "$got" != "$status" ] || ! grep -qF -- "$text" <<<"$out"; then
        echo "FAIL: $* -> exit $got (want $status), output:"
        printf '%s\n' "$out"
        echo "(expected to find: $text)"
        exit 1
    fi
    echo "ok: $* -> $status, '$text'"
}
