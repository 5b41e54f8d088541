#!/usr/bin/env bash
# wine-faults.sh PROBE DEVSIM SERIAL COMPORT WORK
# The fault matrix rows that Wine can stage, through the shipped DLL. One simulated USB device is
# registered in the test prefix as SERIAL on COMPORT for the whole run; for each row the native
# device simulator DEVSIM starts with that row's fault on a new pty, the prefix's COMPORT is linked
# to it, and PROBE (fault_probe.exe, under Wine) runs the row's steps and checks every result.
# Not staged here: a port held by another process (Wine lets a second process open a COM port
# that another holds with share mode 0, which Windows refuses), and a console announcement at the
# moment the port opens (under Wine it does not reach the library); both run natively.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
scripts=$(cd "$here/../../scripts" && pwd)
probe=$1 devsim=$2 serial=$3 port=$4 work=$5
source "$scripts/lib/wine-env.sh"
source "$here/../support/sim.sh"
wine_prefix_ready

rm -rf "$work"
mkdir -p "$work/app"
head -c $((3 << 20)) /dev/urandom >"$work/big.pkg"
head -c 1000 /dev/urandom >"$work/app/main.bin"
link="$WINEPREFIX/dosdevices/$(printf '%s' "$port" | tr '[:upper:]' '[:lower:]')"
trap 'stop_sim; "$scripts/wine-unregister-device.sh" "$serial" "$port" >/dev/null 2>&1 || true' EXIT
"$scripts/wine-register-device.sh" "$serial" "Qivra USB Debug" "$port"

start_device() {
    start_sim "$work/devsim.out" "$@"
    ln -sfn "$sim_pty" "$link"
}

probe() { timeout 60 "$scripts/wine-run.sh" "$probe" "$serial" "$@"; }

failed=()
# row NAME [DEVSIM OPTION...] -- STEP...
row() {
    local name=$1 options=()
    shift
    while [ "$1" != "--" ]; do
        options+=("$1")
        shift
    done
    shift
    echo "=== $name"
    start_device "${options[@]}"
    probe "$@" | tee "$work/row.out" || failed+=("$name")
    stop_sim
}

big="Z:$work/big.pkg"
row "unplugged in the middle of an install upload" --unplug-after 300000 -- \
    find=1 connect=slot "install,$big,app=LINK_LOST" disconnect=NOT_CONNECTED
# The upload stopped at its first failed write: at most that one line, not one per piece.
diagnostics=$(grep -c '^Error\.' "$work/row.out" || true)
[ "$diagnostics" -le 1 ] || failed+=("unplugged mid-install: $diagnostics diagnostic lines")
row "falls silent during a long upload" --silent-after 1 -- \
    find=1 connect=slot uninstall,absent=0x12 "install,$big,app=LINK_LOST" disconnect=NOT_CONNECTED
row "unplugged while a request waits: seen at once, not after 5 s of silence" \
    --delay kill=10000 --unplug-after 12 -- \
    find=1 connect=slot kill=LINK_LOST@2000 disconnect=NOT_CONNECTED
rounds=()
for _ in $(seq 10); do rounds+=(kill=0x42 uninstall,app=0x55); done
row "a stray answer sent with each kill never answers the uninstall after it" \
    --result kill=0x42 --result uninstall=0x55 --delay uninstall=20 --stray uninstall -- \
    find=1 connect=slot "${rounds[@]}" disconnect=OK
row "a listing while connected rewrites the open slot" -- \
    find=1 connect=slot find=1 find=1 connect=ALREADY_CONNECTED kill=0x13 disconnect=OK

echo "=== packages that cannot be written"
long=$(printf 'p%.0s' $(seq 1100))
probe "create,Z:$work/missing/out.zip,Z:$work/app=CREATE_PACKAGE" \
    "create,Z:$work/$long,Z:$work/app=CREATE_PACKAGE" \
    "create,Z:$work/out.zip,Z:$work/missing=EMPTY_PACKAGE" \
    "create,Z:$work/out.zip,Z:$work/app=OK" || failed+=("packages")

if [ ${#failed[@]} -gt 0 ]; then
    printf 'FAILED: %s\n' "${failed[@]}"
    exit 1
fi
echo "every Wine fault row passed"
