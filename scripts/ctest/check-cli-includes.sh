#!/usr/bin/env bash
# The tarn command reaches the library through its public header and the tools' extension header
# alone, so it uses the library as a host does: every include of tools/tarn names a file of its
# own folder, a system or third-party header, or one of the headers allowed below; the posix
# layer's own extension header only in the posix host.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
allowed=(tarn_device.h bridge/tarn_device_ext.h tarn_version.h)
posix_host=tools/tarn/host_posix.cpp
posix_header=platform/posix/tarn_device_posix.h
status=0
while IFS=: read -r file line text; do
    name=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]+)[>"].*/\1/' <<<"$text")
    if [[ " ${allowed[*]} " == *" $name "* ]] ||
        [[ $name == "$posix_header" && ${file#"$root"/} == "$posix_host" ]]; then
        continue
    fi
    if [ -e "$root/src/$name" ] || [ -e "$root/include/$name" ] ||
        { [[ "$text" == *'"'* ]] && [ ! -e "$(dirname "$file")/$name" ]; }; then
        echo "${file#"$root"/}:$line: includes $name, which is none of its own nor allowed"
        status=1
    fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include' "$root/tools/tarn")
[ "$status" = 0 ] && echo "OK: tools/tarn includes only its own files, ${allowed[*]} ($posix_header in $posix_host)"
exit "$status"
