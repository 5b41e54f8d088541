#!/usr/bin/env bash
# check-layers.sh: every include under src/ points down or stays in its own folder. An allow-list
# per folder, like check-seam.sh: the bridge on top may include anything; the subsystems (link,
# discovery, package) themselves, common/, the seam's headers (platform/NAME.h) and the public
# header; common/ only itself; the platform layer only the platform. A folder this list does not
# know fails until it gets a line here.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../../src"

# allowed FILE HEADER: whether FILE may include "HEADER".
allowed() {
    local file=$1 header=$2 folder=${1%%/*}
    case $folder in
        bridge) return 0 ;;
        link | discovery | package)
            [[ $header == "$folder"/* || $header == common/* || $header == tarn_device.h ]] ||
                [[ $header =~ ^platform/[^/]+\.h$ ]]
            ;;
        common) [[ $header == common/* ]] ;;
        platform) [[ $header == platform/* ]] ;;
        *) return 1 ;;
    esac
}

failures=()
while IFS=: read -r file line text; do
    if [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
        header=${BASH_REMATCH[1]}
        allowed "$file" "$header" && continue
        failures+=("$file:$line: \"$header\" is not on the list for ${file%%/*}/")
    fi
done < <(grep -rnE '^\s*#\s*include\s*"' . | sed 's|^\./||')
if [ ${#failures[@]} -gt 0 ]; then
    echo "an include under src/ points up or sideways:"
    printf '%s\n' "${failures[@]}"
    exit 1
fi
echo "OK: every include under src/ points down or within its folder"
