#!/usr/bin/env bash
# wine_link_e2e.sh DEVSIM CLIENT_EXE SERIAL COMPORT
# Starts tarn-devsim on a new pty, registers it in the project's Wine prefix as a USB device whose
# COM port leads to the pty, runs the client under Wine, and stops the device (which removes its
# registration). The device answers three requests and then falls silent, for the watchdog. A
# second simulator on the same COM port is refused.
set -euo pipefail
devsim=$1 client=$2 serial=$3 port=$4
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
scripts=$(cd "$here/../../scripts" && pwd)
root=$(cd "$scripts/.." && pwd)
prefix=${TARN_WINEPREFIX:-$root/build/wineprefix}
source "$here/../support/sim.sh"
work=$(mktemp -d)
trap 'stop_sim; rm -rf "$work"' EXIT

# The client packs this folder with the library; its console.txt lands in Application/.
mkdir -p "$work/src/lib"
printf 'print("app")\n' >"$work/src/main.lua"
printf 'return {}\n' >"$work/src/lib/util.lua"
printf 'seventeen bytes\021\nnineteen bytes\023 ok\nthree\n' >"$work/src/console.txt"

# The prefix given relative to the working folder, as a user types it. The pty starts cooked, as
# a freshly plugged USB tty does, so the DLL must set the line's mode itself.
start_sim "$work/devsim.out" --keepalive 200 --line-interval 5 --silent-after 3 \
    --pty-mode cooked --result kill=0x13 \
    --serial "$serial" --com-port "$port" --register-wine "$(realpath --relative-to=. "$prefix")" \
    --scripts "$scripts" --record "$work/host.bin"
cat "$work/devsim.out"
# A second simulator on the same COM port is refused, naming it, and leaves the first one's
# registration as it was: the client below reaches the first.
set +e
"$devsim" --serial "${serial}B" --com-port "$port" --register-wine "$prefix" --scripts "$scripts" \
    </dev/null >"$work/second.out" 2>&1
second=$?
set -e
grep -qF "$port of the Wine prefix $prefix is held by tarn-devsim pid $sim_pid;" \
    "$work/second.out" && [ "$second" = 1 ] ||
    { cat "$work/second.out"; echo "FAIL: a second simulator on $port: exit $second"; exit 1; }

status=0
windows_work="Z:${work//\//\\}"
"$scripts/wine-run.sh" "$client" "$serial" "$windows_work\\src" "$windows_work\\app.zip" ||
    status=$?

# The package the library wrote reached the device byte for byte.
python3 - "$work/host.bin" "$work/app.zip" <<'PY' || status=1
import sys
sent, package = (open(p, "rb").read() for p in sys.argv[1:])
if package not in sent:
    sys.exit("FAIL: the package bytes do not appear in what the host sent")
print("host sent %d bytes, the package's %d among them" % (len(sent), len(package)))
PY
exit $status
