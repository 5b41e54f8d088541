#!/usr/bin/env bash
# wine-register-device.sh SERIAL DESCRIPTION COMPORT [PTY]
# Registers a simulated USB device in the project's Wine prefix (the one scripts/wine-run.sh
# uses): SetupAPI then lists it under the USB enumerator with DESCRIPTION as its device
# description, "PortName" COMPORT (e.g. COM7) and a "SymbolicName" that carries SERIAL. With PTY,
# the prefix's COMPORT is also linked to that pty, so opening \\.\COMPORT reaches it.
# TARN_USB_ID picks the hardware id (default VID_1234&PID_5678).
# Undo with wine-unregister-device.sh SERIAL [COMPORT].
set -euo pipefail
scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ $# -lt 3 ] || [ $# -gt 4 ]; then
    echo "usage: $0 SERIAL DESCRIPTION COMPORT [PTY]" >&2
    exit 2
fi
serial=$1 description=$2 port=$3 pty=${4:-}
# shellcheck source=scripts/lib/wine-registry.sh
source "$scripts/lib/wine-registry.sh"
case "$port" in
COM[0-9] | COM[0-9][0-9] | COM[0-9][0-9][0-9]) ;;
*) echo "$0: COMPORT must look like COM7, not '$port'" >&2; exit 2 ;;
esac
check_serial "$serial"

key=$(device_key "$serial")
desc=$(reg_string "$description")
symbolic=$(reg_string "\\??\\USB#$usb_id#$serial#{a5dcbf10-6530-11d2-901f-00c04fb951ed}")
import_reg <<REG
REGEDIT4

[$key]
"DeviceDesc"="$desc"
"ClassGUID"="{4d36e978-e325-11ce-bfc1-08002be10318}"

[$key\\Device Parameters]
"PortName"="$port"
"SymbolicName"="$symbolic"
REG

if [ -n "$pty" ]; then
    link="$WINEPREFIX/dosdevices/$(printf '%s' "$port" | tr '[:upper:]' '[:lower:]')"
    ln -sfn "$pty" "$link"
fi
echo "registered $usb_id\\$serial \"$description\" on $port${pty:+ -> $pty} in $WINEPREFIX"
