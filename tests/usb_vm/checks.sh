# Sourced by the suites that run inside the machines of scripts/usb-vm.sh (suite.sh, remote.sh):
# the check runner and what the checks share. The suite sets bin, source, here and work first.

# Unplugging must end a request well inside the 5 s silence rule; the kernel reports it within
# milliseconds.
UNPLUG_LIMIT_MS=1000

passed=()
failed=()
# check NAME FUNCTION: runs FUNCTION in a subshell that stops at the first failing command; with
# USB_VM_ONLY set, only the checks whose FUNCTION it matches (an extended regular expression) and
# those that set the machine up (setup_*).
check() {
    local name=$1
    shift
    [[ "$1" == setup_* || "$1" =~ ^(${USB_VM_ONLY:-.*})$ ]] || return 0
    echo
    echo "=== $name"
    local started
    started=$(now_us)
    (
        set -e
        trap stop_sim EXIT
        "$@"
    )
    local status=$? took=$((($(now_us) - started) / 1000))
    if [ "$status" = 0 ]; then
        echo "PASS $name (${took} ms)"
        passed+=("$name")
    else
        echo "FAIL $name (${took} ms)"
        failed+=("$name")
    fi
}

fail() {
    echo "  FAILED: $*"
    local side
    for side in host device; do
        [ -s "$work/$side-bytes" ] || continue
        echo "  the first bytes from the $side:"
        od -A d -t x1 "$work/$side-bytes" | head -4 | sed 's/^/    /'
    done
    exit 1
}

# finish_within PID SECONDS: waits for the background process PID and sets exit_status, or kills
# it and fails when it is still running after SECONDS.
finish_within() {
    local pid=$1
    if ! wait_until "$2" eval '! kill -0 '"$pid"' 2>/dev/null'; then
        kill -9 "$pid" 2>/dev/null
        fail "process $pid still running after $2 s: hung"
    fi
    exit_status=0
    wait "$pid" || exit_status=$?
}

# stop_sim_within SECONDS: the simulator must still run and stop on SIGTERM in time.
stop_sim_within() {
    kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.log"; fail "tarn-devsim ended by itself"; }
    kill "$sim_pid"
    finish_within "$sim_pid" "$1"
    sim_pid=
    [ "$exit_status" = 0 ] || { cat "$work/sim.log"; fail "tarn-devsim exited $exit_status"; }
}

# start_device GADGET [DEVSIM OPTIONS...]: tarn-devsim on the gadget's device side, recording
# both directions for the failure report.
start_device() {
    local gadget=$1
    shift
    rm -f "$work/host-bytes" "$work/device-bytes"
    start_sim "$work/sim.log" --port "$(gadget_port "$gadget")" --wait-for-host \
        --record "$work/host-bytes" --record-device "$work/device-bytes" "$@"
}

# host_bytes_over N: the device has recorded more than N bytes from the host.
host_bytes_over() { [ "$(stat -c %s "$work/host-bytes" 2>/dev/null || echo 0)" -gt "$1" ]; }

# package_crossed PACKAGE: the host's recorded stream holds the package unchanged.
package_crossed() {
    python3 - "$1" "$work/host-bytes" <<'PY' || fail "the package did not cross unchanged"
import sys
package, stream = (open(p, "rb").read() for p in sys.argv[1:])
sys.exit(0 if package in stream else 1)
PY
}

# limit COMMAND...: COMMAND, killed after 45 s, so a hang fails its check instead of the run.
limit() { timeout -k 5 45 "$@"; }

listing_is() { python3 "$here/sysfs_check.py" listing "$bin" "$1" "$2"; }

# make_app DIR RANDOM_MIB [CONSOLE_LINES LINE_BYTES]: the example application plus a random
# (incompressible) asset of RANDOM_MIB MiB, and optionally a console.txt of numbered lines.
make_app() {
    local dir=$1
    cp -r "$source/examples/hello-app" "$dir"
    [ "$2" = 0 ] || head -c "$(($2 * 1024 * 1024))" /dev/urandom >"$dir/asset.bin"
    if [ $# -gt 2 ]; then
        python3 - "$dir/console.txt" "$3" "$4" <<'PY'
import sys
path, lines, width = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with open(path, "w") as f:
    for i in range(lines):
        head = "line %06d " % i
        f.write(head + "".join(chr(33 + (i + j) % 94) for j in range(width - len(head))) + "\n")
    f.write("END\n")
PY
    fi
    chmod -R a+rX "$dir"
}

# console_rate FILE WIDTH: how fast the lines of WIDTH bytes that `tarn run --timestamp` wrote to
# FILE came, from the first to the last.
console_rate() {
    awk -v width="$2" '
        { sub(/^\[ */, ""); sub(/\].*/, ""); if (NR == 1) first = $0; last = $0 }
        END { seconds = last - first
              printf "%d lines of %d bytes in %.2f s: %.0f lines/s, %.2f MB/s\n",
                     NR, width, seconds, (NR - 1) / seconds, (NR - 1) * width / seconds / 1e6 }' "$1"
}

# finish_checks TITLE: the summary; the status is 1 when a check failed.
finish_checks() {
    echo
    echo "$1: ${#passed[@]} passed, ${#failed[@]} failed"
    local name
    for name in "${failed[@]}"; do
        echo "  FAILED: $name"
    done
    rm -rf "$work"
    [ ${#failed[@]} -eq 0 ]
}
