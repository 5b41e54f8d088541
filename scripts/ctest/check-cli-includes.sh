#!/usr/bin/env bash
# The tarn command reaches the library through its public header and the tools' extension header
# alone, so it uses the library as a host does: every include of tools/tarn names a file of its
# own folder, a system or third-party header, or one of the headers allowed below; a platform
# layer's own extension header only in that system's host files (X_posix.cpp, X_win32.cpp).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
allowed=(tarn_device.h bridge/tarn_device_ext.h tarn_version.h)
# Header and the files that may include it.
declare -A layer_headers=(
    [platform/posix/tarn_device_posix.h]='tools/tarn/*_posix.cpp'
    [platform/win32/tarn_device_win32.h]='tools/tarn/*_win32.cpp'
)
status=0
while IFS=: read -r file line text; do
    name=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]+)[>"].*/\1/' <<<"$text")
    if [[ " ${allowed[*]} " == *" $name "* ]] ||
        { [ -n "${layer_headers[$name]-}" ] && [[ ${file#"$root"/} == ${layer_headers[$name]} ]]; }; then
        continue
    fi
    if [ -e "$root/src/$name" ] || [ -e "$root/include/$name" ] ||
        { [[ "$text" == *'"'* ]] && [ ! -e "$(dirname "$file")/$name" ]; }; then
        echo "${file#"$root"/}:$line: includes $name, which is none of its own nor allowed"
        status=1
    fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include' "$root/tools/tarn")
# And tarn's own files stand on floors: a file and its header (and a system's X_posix.cpp or
# X_win32.cpp beside X.h) make one room, and no chain of includes leads from a room back to it.
room() {
    local name=${1##*/}
    name=${name%.*}
    name=${name%_posix}
    echo "${name%_win32}"
}
edges=$(for file in "$root"/tools/tarn/*.cpp "$root"/tools/tarn/*.h; do
    from=$(room "$file")
    sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/p' "$file" |
        while read -r header; do
            to=$(room "$header")
            if [ -e "$root/tools/tarn/$header" ] && [ "$to" != "$from" ]; then
                echo "$from $to"
            fi
        done
done)
if ! loops=$(tsort <<<"$edges" 2>&1 >/dev/null) || [ -n "$loops" ]; then
    echo "tools/tarn: an include points back up, a loop of rooms:"
    echo "$loops"
    status=1
fi
[ "$status" = 0 ] && echo "OK: tools/tarn includes only its own files, ${allowed[*]} and each host its layer's header, with no loop of includes"
exit "$status"
