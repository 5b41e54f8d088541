#!/usr/bin/env bash
# memcheck-each.sh VALGRIND SUITE
# Runs every case of a GoogleTest suite in its own process under valgrind memcheck, as ctest
# runs them (a case may rely on being alone in its process), two at a time (ctest reserves two
# processors for it). Fails on any failed case, invalid access or definite leak.
set -uo pipefail
valgrind=$1 suite=$2
mapfile -t cases < <("$suite" --gtest_list_tests | awk '/^[^ ]/ {group=$1} /^  / {print group $1}')
[ ${#cases[@]} -gt 0 ] || { echo "no cases in $suite"; exit 1; }
run_case() {
    # A parameterised case's name holds slashes; its log is one file all the same.
    local log="$log_dir/${1//\//_}.log"
    # Fair scheduling: a request's wait spins, and must not starve the receiver and the device.
    "$valgrind" -q --fair-sched=yes --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
        --show-leak-kinds=definite,indirect --child-silent-after-fork=yes \
        "$suite" --gtest_filter="$1" >"$log" 2>&1
    local status=$?
    [ $status -eq 0 ] || { echo "FAILED ($status): $1"; cat "$log"; }
    return $status
}
export -f run_case
export valgrind suite
log_dir=$(mktemp -d)
export log_dir
trap 'rm -rf "$log_dir"' EXIT
printf '%s\n' "${cases[@]}" | xargs -P 2 -I{} bash -c 'run_case "$1"' _ {}
status=$?
[ $status -eq 0 ] && echo "memcheck clean: ${#cases[@]} cases of $(basename "$suite")"
exit $status
