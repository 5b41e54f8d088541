#!/usr/bin/env bash
# lint.sh BUILD_DIR: clang-format over every tracked C and C++ file, and clang-tidy over the
# library's sources as the native build compiles them.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$1
cd "$root"
mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h' ':!fuzz/corpus')
clang-format --dry-run -Werror "${sources[@]}"
mapfile -t library < <(git ls-files 'src/bridge/*.cpp' 'src/common/*.cpp' 'src/discovery/*.cpp' \
    'src/link/*.cpp' 'src/package/*.cpp' 'src/platform/posix/*.cpp' 'src/platform/linux/*.cpp' \
    'src/platform/common/*.cpp')
# Our headers by their place in this checkout, wherever it lies: a filter on the path's text alone
# ("src/") would also take the public header when the checkout itself is named src.
printf '%s\n' "${library[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet \
    --header-filter="^$root/(src|include)/"
echo "OK: clang-format and clang-tidy clean"
