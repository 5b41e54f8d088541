#!/usr/bin/env bash
# simulated-devices.sh up|down PREFIX
# The three devices the Wine listing suite expects: PREFIX-Q ("Qivra USB Debug"), PREFIX-V
# ("Dorvik(R)Velto") and PREFIX-O, whose description only begins like an accepted one.
set -euo pipefail
scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)
action=$1 prefix=$2
case "$action" in
up)
    "$scripts/wine-register-device.sh" "$prefix-Q" "Qivra USB Debug" COM21
    "$scripts/wine-register-device.sh" "$prefix-V" "Dorvik(R)Velto" COM22
    "$scripts/wine-register-device.sh" "$prefix-O" "Qivra USB Debug Hub" COM23
    ;;
down)
    for kind in Q V O; do
        "$scripts/wine-unregister-device.sh" "$prefix-$kind"
    done
    ;;
*)
    echo "usage: $0 up|down PREFIX" >&2
    exit 2
    ;;
esac
