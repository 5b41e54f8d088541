# shellcheck shell=bash
# Sourced by test.sh and demo.sh after wine-env.sh: one run at a time per checkout and per Wine
# prefix. Two at once would build into the same trees and stop the prefix's server under each
# other's Windows programs. Not a program: it has no shebang.

# run_alone SCRIPT ARGS...: runs SCRIPT again under both locks and does not return, unless this
# process already holds them. flock(1) holds the locks around the run and keeps them from the
# run's processes (-o), so a Wine server left behind keeps none.
run_alone() {
    local locks=("$tarn_root/build/test-run.lock" "$WINEPREFIX.test-run.lock") lock
    [ "${TARN_TEST_RUN_LOCKED:-}" != "${locks[*]}" ] || return 0
    mkdir -p "$tarn_root/build" "$(dirname "$WINEPREFIX")"
    for lock in "${locks[@]}"; do
        flock -n "$lock" true ||
            echo "$(basename "$1"): another run holds $lock; waiting until it ends" >&2
    done
    TARN_TEST_RUN_LOCKED=${locks[*]} exec flock -o "${locks[0]}" flock -o "${locks[1]}" \
        bash "$@"
}
