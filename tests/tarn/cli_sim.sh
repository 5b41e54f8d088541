# shellcheck shell=bash
# Sourced by cli_devsim.sh after tests/support/sim.sh: several simulators at once (start_sim
# remembers each, stop_all_sims stops them), and waits with a limit for background commands.
sim_pids=()
eval "support_$(declare -f start_sim)"
start_sim() {
    support_start_sim "$@"
    sim_pids+=("$sim_pid")
}
stop_all_sims() {
    local pid
    # A start_sim that gave up waiting for "ready" exited before remembering its simulator.
    if [ -n "$sim_pid" ] && [[ " ${sim_pids[*]} " != *" $sim_pid "* ]]; then
        sim_pids+=("$sim_pid")
    fi
    for pid in "${sim_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    sim_pids=()
    sim_pid=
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
