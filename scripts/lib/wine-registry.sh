# shellcheck shell=bash
# Sourced by wine-register-device.sh and wine-unregister-device.sh: the simulated devices' keys
# and a .reg import into the prefix of scripts/wine-run.sh.
# shellcheck source=scripts/lib/wine-env.sh
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
usb_id=${TARN_USB_ID:-VID_1234&PID_5678}
if ! [[ $usb_id =~ ^VID_[0-9A-F]{4}\&PID_[0-9A-F]{4}$ ]]; then
    echo "$0: TARN_USB_ID must look like VID_1234&PID_5678, not '$usb_id'" >&2
    exit 2
fi

# An instance id may not hold '\' (a key separator), '#' (the symbolic name's cut), '"' or ']'.
check_serial() {
    case "$1" in
    "" | *[\\#\"\]]* | *[[:space:]]*)
        echo "$0: serial '$1' is empty or holds a character an instance id cannot" >&2
        exit 2
        ;;
    esac
}

device_key() {
    printf 'HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum\\USB\\%s\\%s' "$usb_id" "$1"
}

# A .reg string body: backslashes and quotes escaped.
reg_string() {
    local text=${1//\\/\\\\}
    printf '%s' "${text//\"/\\\"}"
}

# Imports the .reg text on stdin with regedit, through the project's Wine runner.
import_reg() {
    local file
    file=$(mktemp --suffix=.reg)
    cat >"$file"
    local status=0
    "$(dirname "${BASH_SOURCE[0]}")/../wine-run.sh" regedit /S "Z:${file//\//\\}" </dev/null ||
        status=$?
    rm -f "$file"
    return $status
}
