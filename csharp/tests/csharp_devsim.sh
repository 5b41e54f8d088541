#!/usr/bin/env bash
# csharp_devsim.sh MCS MONO DEVSIM LIBDIR SOURCE_TREE: builds the C# binding, its tests and the
# example host with Mono's compiler (warnings as errors), then runs the tests and the example as
# a .NET host developer would, against a simulated device that the unmodified libtarn_device.so
# reaches through TARN_DEVICE_ROOT.
set -euo pipefail
mcs=$1 mono=$2 devsim=$3 lib=$4 root=$5
for tool in "$mcs" "$mono"; do
    [ -x "$tool" ] || { echo "no Mono ($tool): scripts/install-deps.sh installs mono-mcs and mono-runtime"; exit 1; }
done
source "$root/tests/support/sim.sh"
work=$(mktemp -d)
trap 'stop_sim; rm -rf "$work"' EXIT
csharp=$root/csharp
"$mcs" -warnaserror+ -warn:4 -target:library -out:"$work/TarnDevice.dll" "$csharp/TarnDevice.cs"
"$mcs" -warnaserror+ -warn:4 -r:"$work/TarnDevice.dll" -out:"$work/BindingTest.exe" \
    "$csharp/tests/BindingTest.cs"
"$mcs" -warnaserror+ -warn:4 -r:"$work/TarnDevice.dll" -out:"$work/HostExample.exe" \
    "$csharp/HostExample.cs"

start_sim "$work/sim.log" --sysfs-tree "$work/tree" --serial CSHARP1
export TARN_DEVICE_ROOT=$work/tree LD_LIBRARY_PATH=$lib
cd "$work"
timeout 60 "$mono" BindingTest.exe "$root/include/tarn_device.h" "$root/README.md" CSHARP1 \
    "$root/examples/hello-app"

# A host that exits while the console output comes, a few times over: the exit neither waits
# for the library's thread nor crashes the runtime.
for milliseconds in 0 1 2 3 5 8 10 11 12 13 15 18 20 25 30 40 50; do
    timeout 30 "$mono" BindingTest.exe --exit-while-streaming CSHARP1 "$root/examples/hello-app" \
        "$milliseconds" >"$work/exit.out" 2>&1 ||
        { cat "$work/exit.out"; echo "a host exiting ${milliseconds} ms after a launch failed"; exit 1; }
done
echo "ok: hosts exiting while the console output comes"

# The example, which exits by itself once done (the library's thread must not hold the exit).
set +e
timeout 60 "$mono" HostExample.exe "$root/examples/hello-app" hello CSHARP1 >"$work/out" 2>&1
status=$?
set -e
cat "$work/out"
[ "$status" = 0 ] || { echo "HostExample exited $status"; exit 1; }
for line in "devices: 1" "connected to CSHARP1 in slot 1" "install: ok" "Hello, tarn!" \
    "kill: ok" "disconnect: ok"; do
    grep -qxF "$line" "$work/out" || { echo "missing: $line"; exit 1; }
done
[ ! -e "$work/hello.zip" ] || { echo "the example left its package behind"; exit 1; }
echo "ok: the example host"
