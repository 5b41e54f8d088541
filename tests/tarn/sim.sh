# Shared by the tarn test scripts: start a tarn-devsim in the background and wait until it is
# ready. Source it, then call start_sim LOG [DEVSIM OPTIONS...]; it sets sim_pid and sim_pty and
# stops the simulator on exit.
sim_pid=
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
    "$devsim" "$@" >"$log" 2>&1 &
    sim_pid=$!
    trap stop_sim EXIT
    for _ in $(seq 200); do
        grep -q "tarn-devsim: ready" "$log" 2>/dev/null && break
        kill -0 "$sim_pid" 2>/dev/null || { cat "$log"; echo "tarn-devsim did not start"; exit 1; }
        sleep 0.05
    done
    grep -q "tarn-devsim: ready" "$log" || { cat "$log"; echo "tarn-devsim not ready"; exit 1; }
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
