#!/usr/bin/env bash
# The tarn command reaches the library through its public header and the tools' extension header
# alone, so it uses the library as a host does: every include of tools/tarn names a file of its
# own folder, a system or third-party header, or one of the headers allowed below; a platform
# layer's own extension header only in that system's host.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
allowed=(tarn_device.h bridge/tarn_device_ext.h tarn_version.h)
# Header and the one file that may include it.
declare -A layer_headers=(
    [platform/posix/tarn_device_posix.h]=tools/tarn/host_posix.cpp
    [platform/win32/tarn_device_win32.h]=tools/tarn/host_win32.cpp
)
status=0
while IFS=: read -r file line text; do
    name=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]+)[>"].*/\1/' <<<"$text")
    if [[ " ${allowed[*]} " == *" $name "* ]] ||
        [[ ${layer_headers[$name]-} == "${file#"$root"/}" ]]; then
        continue
    fi
    if [ -e "$root/src/$name" ] || [ -e "$root/include/$name" ] ||
        { [[ "$text" == *'"'* ]] && [ ! -e "$(dirname "$file")/$name" ]; }; then
        echo "${file#"$root"/}:$line: includes $name, which is none of its own nor allowed"
        status=1
    fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include' "$root/tools/tarn")
[ "$status" = 0 ] && echo "OK: tools/tarn includes only its own files, ${allowed[*]} and each host its layer's header"
exit "$status"
