#!/usr/bin/env bash
# wine-unregister-device.sh SERIAL [COMPORT]
# Removes a device that wine-register-device.sh registered (same TARN_USB_ID), and with COMPORT
# also the prefix's link of that port.
set -euo pipefail
scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 SERIAL [COMPORT]" >&2
    exit 2
fi
serial=$1 port=${2:-}
# shellcheck source=scripts/lib/wine-registry.sh
source "$scripts/lib/wine-registry.sh"
check_serial "$serial"
import_reg <<REG
REGEDIT4

[-$(device_key "$serial")]
REG
if [ -n "$port" ]; then
    rm -f "$WINEPREFIX/dosdevices/$(printf '%s' "$port" | tr '[:upper:]' '[:lower:]')"
fi
echo "unregistered $usb_id\\$serial from $WINEPREFIX"
