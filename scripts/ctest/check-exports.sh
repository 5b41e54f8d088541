#!/usr/bin/env bash
# check-exports.sh pe|elf LIBRARY
# The library exports exactly the nine nuboDev names, undecorated; a DLL imports only system DLLs.
set -euo pipefail
kind=$1 library=$2
expected="nuboDevConnect nuboDevCreatePackage nuboDevDisconnect nuboDevInstall nuboDevKill nuboDevLaunch nuboDevListDevices nuboDevSetConsoleWrite nuboDevUninstall"
fail() { echo "FAIL: $*"; exit 1; }
if [ "$kind" = pe ]; then
    dump=$(objdump -p "$library")
    exports=$(printf '%s\n' "$dump" | awk '/^\[Ordinal\/Name Pointer\] Table/{t=1;next} t && /^[ \t]*\[/{print $NF;next} {t=0}' | sort | xargs)
    imports=$(printf '%s\n' "$dump" | awk '/DLL Name:/{print tolower($3)}' | sort -u | xargs)
    echo "exports: $exports"
    echo "imports: $imports"
    [ "$exports" = "$expected" ] || fail "export table differs from the nine names"
    for dll in $imports; do
        case "$dll" in
        kernel32.dll | setupapi.dll | advapi32.dll | winmm.dll | msvcrt.dll | user32.dll) ;;
        api-ms-win-crt-*.dll | ucrtbase.dll) ;;
        *) fail "imports a non-system DLL: $dll" ;;
        esac
    done
else
    # Every defined dynamic symbol but the version script's own name (A): a weak (V, W) or unique
    # (u) one of a runtime linked in would be an export too.
    exports=$(nm -D --defined-only "$library" | awk '$2 != "A" {print $3}' | sed 's/@.*//' | sort | xargs)
    echo "exports: $exports"
    [ "$exports" = "$expected" ] || fail "dynamic symbol table differs from the nine names"
fi
echo "OK"
