#!/usr/bin/env bash
# check-seam.sh: the platform stays behind its seam. Every #include under src/ must be one this
# allow-list names for the file's folder: the C and C++ standard headers, zlib and the project's
# own headers anywhere; a system's own headers only in its layer (src/platform/posix,
# src/platform/linux, src/platform/win32; the version resource, built for Windows alone, its
# resource header); a layer's headers (platform/posix/..., platform/linux/..., platform/win32/...,
# platform/fake/...) only in that layer's folder, the POSIX ones also in the Linux folder that
# builds on them. The layer is chosen at link time, so no file under src/ holds a preprocessor
# conditional.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../../src"

# The C++20 standard library's headers, the C library's among them in their C++ form.
standard=" algorithm any array atomic barrier bit bitset cassert cctype cerrno cfenv cfloat charconv
 chrono cinttypes climits clocale cmath codecvt compare complex concepts condition_variable
 coroutine csetjmp csignal cstdarg cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar
 cwctype deque exception execution filesystem format forward_list fstream functional future
 initializer_list iomanip ios iosfwd iostream istream iterator latch limits list locale map memory
 memory_resource mutex new numbers numeric optional ostream queue random ranges ratio regex
 scoped_allocator semaphore set shared_mutex source_location span sstream stack stdexcept
 stop_token streambuf string string_view syncstream system_error thread tuple type_traits typeindex
 typeinfo unordered_map unordered_set utility valarray variant vector version zlib.h "
posix=" dirent.h fcntl.h poll.h pthread.h signal.h termios.h unistd.h sys/eventfd.h sys/file.h
 sys/ioctl.h sys/stat.h sys/types.h "
# What Linux has beyond POSIX.
linux=" sched.h sys/xattr.h "
win32=" aclapi.h fcntl.h io.h mmsystem.h process.h setupapi.h windows.h "
# One space between names, so that a name is found whole.
standard=" $(tr -s ' \n' ' ' <<<"$standard") " posix=" $(tr -s ' \n' ' ' <<<"$posix") "

# system_allowed FILE HEADER: whether FILE may include <HEADER>.
system_allowed() {
    local file=$1 header=$2 own=""
    case $file in
        platform/posix/*) own=$posix ;;
        platform/linux/*) own="$posix$linux" ;;
        platform/win32/*) own=$win32 ;;
        *.rc.in) own=" winver.h " ;;
    esac
    [[ "$standard$own" == *" $header "* ]]
}

# project_allowed FILE HEADER: whether FILE may include "HEADER".
project_allowed() {
    local file=$1 header=$2
    case $header in
        platform/posix/*) [[ $file == platform/posix/* || $file == platform/linux/* ]] ;;
        platform/*/*) [[ $file == "${header%/*}"/* ]] ;;
        *) return 0 ;;
    esac
}

failures=()
while IFS=: read -r file line text; do
    if [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<([^>]+)\> ]]; then
        system_allowed "$file" "${BASH_REMATCH[1]}" && continue
        failures+=("$file:$line: <${BASH_REMATCH[1]}> is not on the list for this folder")
    elif [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
        project_allowed "$file" "${BASH_REMATCH[1]}" && continue
        failures+=("$file:$line: \"${BASH_REMATCH[1]}\" is a header of another platform layer")
    elif [[ $text =~ ^[[:space:]]*#[[:space:]]*(if|elif) ]]; then
        failures+=("$file:$line: a preprocessor conditional; the layer is chosen at link time")
    elif [[ $text =~ ^[[:space:]]*#[[:space:]]*include ]]; then
        failures+=("$file:$line: an include this check cannot read")
    fi
done < <(grep -rnE '^\s*#\s*(include|if|elif)' . | sed 's|^\./||')
if [ ${#failures[@]} -gt 0 ]; then
    echo "platform code outside its place in src/:"
    printf '%s\n' "${failures[@]}"
    exit 1
fi
echo "OK: every include and conditional under src/ is where the seam allows it"
