# Shared by the tarn test scripts: start tarn-devsim processes in the background and wait until
# each is ready. Source it, then call start_sim LOG [DEVSIM OPTIONS...]; it sets sim_pid and
# sim_pty for the latest one and stops them all on exit (stop_sim stops the latest).
sim_pid=
sim_pids=()
stop_sim() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
        sim_pid=
    fi
}
stop_all_sims() {
    local pid
    for pid in "${sim_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    sim_pids=()
    sim_pid=
}
start_sim() {
    local log=$1
    shift
    "$devsim" "$@" >"$log" 2>&1 &
    sim_pid=$!
    sim_pids+=("$sim_pid")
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

# wait_for_text FILE TEXT: waits (up to 20 s) until TEXT appears in FILE.
wait_for_text() {
    for _ in $(seq 400); do
        grep -qF -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    cat "$1"
    echo "FAIL: '$2' did not appear in $1"
    exit 1
}

# wait_exit PID LIMIT: waits for the background PID to end, killing it after LIMIT seconds (a
# hang, reported as status 124); sets $status.
wait_exit() {
    local pid=$1 limit=$2
    for _ in $(seq $((limit * 20))); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -9 "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        status=124
        return
    fi
    set +e
    wait "$pid"
    status=$?
    set -e
}
