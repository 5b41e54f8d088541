#!/usr/bin/env bash
# sdk_consumers.sh STEP ARGS...: the SDK as its users meet it. Each host program is built from the
# installed tree only and run against a simulated device (natively through the simulator's sysfs
# tree, under Wine as a registered USB device).
#
#   install BUILD PREFIX VERSION CONFIG        cmake --install into an empty PREFIX; its listing
#   find_package PREFIX DEVSIM [TOOLCHAIN]     tests/sdk/consumer built with find_package (with a
#                                              mingw-w64 toolchain: run under Wine)
#   pkg_config PREFIX DEVSIM                   sdk_host.c built with pkg-config's flags (Linux)
#   msvc PREFIX DEVSIM BITS CLANG_CL LLD_LINK LLVM_DLLTOOL
#                                              msvc_host.c built by clang-cl and lld-link through
#                                              the CMake package (which gives them the .lib), run
#                                              under Wine
#   python PREFIX DEVSIM PYTHON VERSION        pip install ./python into a new virtual environment
#                                              of PYTHON (offline, nothing but pip in it), then
#                                              the binding's tests
#   wheel PLATFORM LIBRARY PYTHON VERSION [DEVSIM]
#                                              python/build_wheel.py's wheel and its contents;
#                                              with DEVSIM also installed offline into a fresh
#                                              virtual environment and tested on the device
#   interpreters DEVSIM LIBRARY VERSION PYTHON...
#                                              with each PYTHON of 3.9 or newer (exit 77 if none):
#                                              pip install ./python, and the Linux wheel built by
#                                              it, installed and tested on the device
#   release CPACK_CONFIG VERSION CONFIG [OTHER_TREE CLANG_CL LLD_LINK LLVM_DLLTOOL]
#                                              CPack's archive: its .sha256 and its listing; the
#                                              zip also needs the other width's build (OTHER_TREE),
#                                              and each of its width folders is built against
#                                              with find_package (mingw-w64 and MSVC-style)
#
# Wine steps hold the test prefix (ctest's wineprefix lock) while their device is registered.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
scripts=$root/scripts
app_dir=$root/examples/hello-app
source "$root/tests/support/sim.sh"
work=$(mktemp -d)
cleanup() {
    stop_sim
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    exit 1
}

# The files (and links) under DIR, one relative path a line, sorted.
listing() {
    (cd "$1" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
}

# expect_listing DIR EXPECTED...: DIR holds exactly the EXPECTED paths.
expect_listing() {
    local dir=$1
    shift
    printf '%s\n' "$@" | LC_ALL=C sort >"$work/want"
    listing "$dir" >"$work/got"
    diff -u "$work/want" "$work/got" || fail "$dir does not hold the expected files"
}

# The install tree of a Linux or Windows build (BITS empty on Linux).
install_tree() {
    local bits=$1 version=$2 config=$3
    local cmake_dir=lib/cmake/tarn_device
    printf '%s\n' include/tarn_device.h share/doc/tarn_device/README.md \
        share/doc/tarn_device/LICENSE share/doc/tarn_device/THIRD-PARTY-NOTICES \
        lib/pkgconfig/tarn_device.pc "$cmake_dir/tarn_deviceConfig.cmake" \
        "$cmake_dir/tarn_deviceConfigVersion.cmake" "$cmake_dir/tarn_deviceTargets.cmake" \
        "$cmake_dir/tarn_deviceTargets-$config.cmake" share/tarn_device/csharp/TarnDevice.cs \
        share/tarn_device/csharp/HostExample.cs
    if [ -z "$bits" ]; then
        printf '%s\n' bin/tarn bin/tarn-devsim lib/libtarn_device.so "lib/libtarn_device.so.${version%%.*}" \
            "lib/libtarn_device.so.$version" libexec/tarn_device/wine-register-device.sh \
            libexec/tarn_device/wine-unregister-device.sh libexec/tarn_device/wine-run.sh \
            libexec/tarn_device/lib/wine-env.sh libexec/tarn_device/lib/wine-registry.sh \
            share/man/man1/tarn.1 share/bash-completion/completions/tarn \
            share/zsh/vendor-completions/_tarn share/fish/vendor_completions.d/tarn.fish
    else
        printf '%s\n' bin/tarn.exe "bin/tarn_device$bits.dll" "lib/tarn_device$bits.lib" \
            "lib/tarn_device$bits.dll.a" "lib/tarn_device$bits.def"
    fi
}

# run_on_device DEVSIM WINE(0|1) BITS PROGRAM: starts a simulated device, runs PROGRAM SERIAL
# APP_DIR against it in $work and checks the host's report.
run_on_device() {
    local devsim_program=$1 under_wine=$2 bits=$3 program=$4
    local serial=SDK${bits:-LNX}
    devsim=$devsim_program
    cd "$work"
    set +e
    if [ "$under_wine" = 1 ]; then
        start_sim "$work/sim.log" --register-wine "${TARN_WINEPREFIX:-$root/build/wineprefix}" \
            --serial "$serial" --com-port "COM$((60 + bits / 32))"
        "$scripts/wine-run.sh" "$program" "$serial" "$app_dir" >"$work/out" 2>&1
    else
        start_sim "$work/sim.log" --sysfs-tree "$work/tree" --serial "$serial"
        TARN_DEVICE_ROOT=$work/tree "$program" "$serial" "$app_dir" >"$work/out" 2>&1
    fi
    local status=$?
    set -e
    stop_sim
    tr -d '\r' <"$work/out"
    [ "$status" != 77 ] || exit 77
    [ "$status" = 0 ] || fail "$(basename "$program") exited $status"
    for line in "install: 0x00000000" "greeting: seen" "kill: 0x00000000" \
        "disconnect: 0x00000000"; do
        tr -d '\r' <"$work/out" | grep -qxF "$line" || fail "missing: $line"
    done
}

# build_msvc_host PREFIX BITS CLANG_CL LLD_LINK LLVM_DLLTOOL DIR: tests/sdk/msvc_consumer built in
# DIR with a cl-style toolchain (clang-cl, lld-link) from the tree at PREFIX through its CMake
# package; checks that the package gave the linker the .lib.
build_msvc_host() {
    local prefix=$1 bits=$2 clang_cl=$3 lld_link=$4 llvm_dlltool=$5 dir=$6
    local tool target dlltool_machine
    for tool in "$clang_cl" "$lld_link" "$llvm_dlltool"; do
        [ -x "$tool" ] || fail "missing tool: '$tool' (scripts/install-deps.sh installs clang, lld, llvm)"
    done
    if [ "$bits" = 64 ]; then
        target=x86_64-pc-windows-msvc dlltool_machine=i386:x86-64
    else
        target=i686-pc-windows-msvc dlltool_machine=i386
    fi
    mkdir -p "$dir"
    # No MSVC runtime or Windows SDK here: kernel32's import library is made from its exports.
    local k32_names=("ExitProcess 4" "GetCommandLineA 0" "GetStdHandle 4" "Sleep 4" "WriteFile 20")
    local entry name bytes
    {
        printf 'LIBRARY kernel32.dll\nEXPORTS\n'
        for entry in "${k32_names[@]}"; do
            read -r name bytes <<<"$entry"
            if [ "$bits" = 32 ]; then printf '    %s@%s\n' "$name" "$bytes"; else printf '    %s\n' "$name"; fi
        done
    } >"$dir/kernel32.def"
    "$llvm_dlltool" -k -m "$dlltool_machine" -d "$dir/kernel32.def" -l "$dir/kernel32.lib"
    # The try-compiles build a static library: linking a test program needs the runtime.
    cmake -S "$here/msvc_consumer" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$clang_cl" \
        -DCMAKE_C_COMPILER_TARGET="$target" -DCMAKE_LINKER="$lld_link" \
        -DCMAKE_RC_COMPILER="$(dirname "$(readlink -f "$clang_cl")")/llvm-rc" \
        -DCMAKE_MT="$(dirname "$(readlink -f "$clang_cl")")/llvm-mt" \
        -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY -DCMAKE_PREFIX_PATH="$prefix" \
        -DKERNEL32_LIB="$dir/kernel32.lib" >"$dir/configure.log" ||
        { cat "$dir/configure.log"; fail "configuring the MSVC-style consumer failed"; }
    cmake --build "$dir/build" -v >"$dir/build.log" ||
        { cat "$dir/build.log"; fail "building the MSVC-style consumer failed"; }
    grep -qF "tarn_device$bits.lib" "$dir/build.log" ||
        fail "the package did not give the MSVC-style linker tarn_device$bits.lib"
    ! grep -qF "tarn_device$bits.dll.a" "$dir/build.log" ||
        fail "the package gave the MSVC-style linker the mingw-w64 import library"
    cp "$dir/build/msvc_host.exe" "$dir/"
}

# offline_pip PYTHON ARGS...: pip with no index and no configuration of this machine.
offline_pip() {
    local python=$1
    shift
    env -u PIP_FIND_LINKS -u PIP_INDEX_URL -u PIP_EXTRA_INDEX_URL PIP_CONFIG_FILE=/dev/null \
        "$python" -m pip install --no-index "$@"
}

# run_binding_tests DEVSIM PYTHON VERSION SERIAL [VAR=VALUE...]: the binding's tests run by PYTHON
# (outside the source tree, so the installed package is the one imported) against a simulated
# device, which an unmodified library reaches through TARN_DEVICE_ROOT, without root.
run_binding_tests() {
    local devsim_program=$1 python=$2 version=$3 serial=$4
    shift 4
    devsim=$devsim_program
    start_sim "$work/sim.log" --sysfs-tree "$work/tree" --serial "$serial"
    local root_line
    root_line=$(sed -n 's/^tarn-devsim: for a host of your own: export //p' "$work/sim.log")
    [ -n "$root_line" ] || fail "tarn-devsim printed no TARN_DEVICE_ROOT line"
    (cd "$work" && env "$root_line" "$@" TARN_TEST_SERIAL="$serial" TARN_TEST_APP="$app_dir" \
        TARN_TEST_DEVSIM="$devsim_program" \
        TARN_TEST_VERSION="$version" "$python" -m unittest discover -v -s "$root/python/tests")
    stop_sim
}

# source_install PYTHON VENV: the documented install from the source tree, into a new virtual
# environment of PYTHON with nothing but pip in it, offline.
source_install() {
    local python=$1 venv=$2
    "$python" -m venv "$venv"
    offline_pip "$venv/bin/python" "$root/python"
}

# check_wheel PLATFORM LIBRARY PYTHON VERSION [DEVSIM]: python/build_wheel.py run by PYTHON, the
# wheel's name, its contents and WHEEL file; with DEVSIM also installed offline into a fresh
# virtual environment and tested on the device.
check_wheel() {
    local platform=$1 library=$2 python=$3 version=$4 devsim_program=${5:-}
    local tag=$platform bundled glibc
    "$python" "$root/python/build_wheel.py" "$platform" "$library" "$work/dist" >"$work/built"
    wheel=$(cat "$work/built")
    case "$platform" in
    linux_x86_64)
        bundled=libtarn_device.so
        # Tagged with the newest glibc the library needs, so pip installs it only where it loads.
        glibc=$(objdump -T "$library" | grep -o 'GLIBC_2\.[0-9]*' | sort -uV | tail -1)
        tag=manylinux_2_${glibc#GLIBC_2.}_x86_64
        ;;
    win_amd64) bundled=tarn_device64.dll ;;
    win32) bundled=tarn_device32.dll ;;
    esac
    [ "$(basename "$wheel")" = "tarn_device-$version-py3-none-$tag.whl" ] ||
        fail "unexpected wheel name $(basename "$wheel")"
    unzip -l "$wheel" >"$work/wheel-listing"
    cat "$work/wheel-listing"
    for file in "tarn_device/$bundled" tarn_device/library.py \
        "tarn_device-$version.dist-info/THIRD-PARTY-NOTICES"; do
        grep -qF " $file" "$work/wheel-listing" || fail "the wheel lacks $file"
    done
    # A wheel with a library inside is no pure one: pip installs it into platlib.
    unzip -p "$wheel" "tarn_device-$version.dist-info/WHEEL" >"$work/wheel-file"
    for line in "Root-Is-Purelib: false" "Tag: py3-none-$tag"; do
        grep -qxF "$line" "$work/wheel-file" || fail "the wheel's WHEEL file lacks '$line'"
    done
    if [ -n "$devsim_program" ]; then
        # A fresh virtual environment with nothing else in it; the wheel alone, offline.
        rm -rf "$work/wheel-venv"
        "$python" -m venv "$work/wheel-venv"
        offline_pip "$work/wheel-venv/bin/python" "$wheel"
        run_binding_tests "$devsim_program" "$work/wheel-venv/bin/python" "$version" SDKWHL \
            TARN_TEST_BUNDLED=1
    fi
    echo "ok: $(basename "$wheel")"
}

step=$1
shift
case "$step" in
install)
    build=$1 prefix=$2 version=$3 config=$4
    bits=
    [ ! -e "$build/bin/tarn_device64.dll" ] || bits=64
    [ ! -e "$build/bin/tarn_device32.dll" ] || bits=32
    rm -rf "$prefix"
    cmake --install "$build" --prefix "$prefix"
    mapfile -t want < <(install_tree "$bits" "$version" "$config")
    expect_listing "$prefix" "${want[@]}"
    if [ -z "$bits" ]; then
        readelf -d "$prefix/lib/libtarn_device.so.$version" |
            grep -qF "Library soname: [libtarn_device.so.${version%%.*}]" || fail "no SONAME"
        # The installed simulator registers with the scripts installed beside it.
        "$prefix/bin/tarn-devsim" --help | grep -qF "=$prefix/libexec/tarn_device" ||
            fail "the installed tarn-devsim does not take its installed scripts"
    fi
    echo "ok: the install tree of $build"
    ;;
find_package)
    prefix=$1 devsim_program=$2 toolchain=${3:-}
    if [ -z "$toolchain" ]; then
        cmake -S "$here/consumer" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
        cmake --build "$work/consumer"
        run_on_device "$devsim_program" 0 "" "$work/consumer/sdk_host"
    else
        # The toolchain finds packages only under its root paths; the prefix is added to them.
        cmake -S "$here/consumer" -B "$work/consumer" -G Ninja \
            -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_FIND_ROOT_PATH="$prefix"
        cmake --build "$work/consumer"
        bits=32
        [ ! -e "$work/consumer/tarn_device64.dll" ] || bits=64
        [ -e "$work/consumer/tarn_device$bits.dll" ] || fail "the DLL was not copied beside sdk_host"
        run_on_device "$devsim_program" 1 "$bits" "$work/consumer/sdk_host.exe"
    fi
    ;;
pkg_config)
    prefix=$1 devsim_program=$2
    export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
    [ "$(pkg-config --modversion tarn_device)" != "" ] || fail "pkg-config has no version"
    read -ra flags < <(pkg-config --cflags --libs tarn_device)
    echo "pkg-config --cflags --libs tarn_device: ${flags[*]}"
    mkdir -p "$work/pc"
    cc -std=c11 -Wall -Wextra -Wpedantic -Werror "$here/consumer/sdk_host.c" "${flags[@]}" \
        -Wl,-rpath,"$(pkg-config --variable=libdir tarn_device)" -o "$work/pc/sdk_host"
    run_on_device "$devsim_program" 0 "" "$work/pc/sdk_host"
    ;;
msvc)
    prefix=$1 devsim_program=$2 bits=$3 clang_cl=$4 lld_link=$5 llvm_dlltool=$6
    build_msvc_host "$prefix" "$bits" "$clang_cl" "$lld_link" "$llvm_dlltool" "$work/msvc"
    cp "$prefix/bin/tarn_device$bits.dll" "$work/msvc"
    run_on_device "$devsim_program" 1 "$bits" "$work/msvc/msvc_host.exe"
    ;;
python)
    prefix=$1 devsim_program=$2 python=$3 version=$4
    source_install "$python" "$work/venv"
    run_binding_tests "$devsim_program" "$work/venv/bin/python" "$version" SDKPY \
        LD_LIBRARY_PATH="$prefix/lib"
    ;;
wheel)
    platform=$1 library=$2 python=$3 version=${4:-} devsim_program=${5:-}
    check_wheel "$platform" "$library" "$python" "$version" "$devsim_program"
    ;;
interpreters)
    devsim_program=$1 library=$2 version=$3
    shift 3
    tried=0
    for python in "$@"; do
        usable="import sys, ensurepip, venv; sys.exit(sys.version_info < (3, 9))"
        if ! "$python" -c "$usable" 2>/dev/null; then
            echo "passed over: $python (not a CPython 3.9 or newer with venv and ensurepip)"
            continue
        fi
        echo "=== $python: $("$python" --version)"
        rm -rf "$work/venv"
        source_install "$python" "$work/venv"
        "$work/venv/bin/python" -c 'import tarn_device'
        check_wheel linux_x86_64 "$library" "$python" "$version" "$devsim_program"
        rm -rf "$work/venv" "$work/dist"
        tried=$((tried + 1))
    done
    if [ "$tried" = 0 ]; then
        echo "no CPython 3.9 or newer here but Debian's python3 (TARN_OTHER_PYTHONS); skipped"
        exit 77
    fi
    echo "ok: $tried interpreters"
    ;;
release)
    config_file=$1 version=$2 config=$3 other_tree=${4:-} clang_cl=${5:-} lld_link=${6:-}
    llvm_dlltool=${7:-}
    if [ -n "$other_tree" ] && [ ! -e "$other_tree/bin/tarn.exe" ]; then
        echo "the zip needs the other width's build in $other_tree (build that preset); skipped"
        exit 77
    fi
    cpack --config "$config_file" -B "$work/out" >"$work/cpack.log" || {
        cat "$work/cpack.log"
        fail "cpack failed"
    }
    cd "$work/out"
    shopt -s nullglob
    archives=(tarn_device-"$version"-*.tar.gz tarn_device-"$version"-*.zip)
    [ ${#archives[@]} = 1 ] || fail "cpack made ${#archives[@]} archives: $(ls)"
    archive=${archives[0]}
    [ -f "$archive.sha256" ] || fail "no $archive.sha256"
    sha256sum -c "$archive.sha256"
    mkdir unpacked
    case "$archive" in
    *.zip)
        unzip -q "$archive" -d unpacked
        top=tarn_device-$version-windows
        want=(README.md LICENSE THIRD-PARTY-NOTICES)
        for arch in x64:64 x86:32; do
            while read -r file; do
                want+=("${arch%:*}/$file")
            done < <(install_tree "${arch#*:}" "$version" "$config")
        done
        expect_listing "unpacked/$top" "${want[@]}"
        x86_64-w64-mingw32-objdump -f "unpacked/$top/x64/bin/tarn_device64.dll" |
            grep -q 'file format pei-x86-64' || fail "x64/ holds no x86-64 DLL"
        i686-w64-mingw32-objdump -f "unpacked/$top/x86/bin/tarn_device32.dll" |
            grep -q 'file format pei-i386' || fail "x86/ holds no 32-bit DLL"
        # Each width's folder is a prefix for find_package: a mingw-w64 project (given the
        # package's folder, as the README advises first) and an MSVC-style one build against it
        # alone.
        for arch in x64:64:x86_64 x86:32:i686; do
            IFS=: read -r folder bits triplet <<<"$arch"
            tree=$PWD/unpacked/$top/$folder
            cmake -S "$here/consumer" -B "$work/zip$bits" -G Ninja \
                -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-$triplet.cmake" \
                -Dtarn_device_DIR="$tree/lib/cmake/tarn_device" >"$work/zip$bits.log" &&
                cmake --build "$work/zip$bits" >>"$work/zip$bits.log" ||
                { cat "$work/zip$bits.log"; fail "find_package from $folder/ failed"; }
            [ -e "$work/zip$bits/tarn_device$bits.dll" ] || fail "$folder/: no DLL beside sdk_host"
            build_msvc_host "$tree" "$bits" "$clang_cl" "$lld_link" "$llvm_dlltool" \
                "$work/zipmsvc$bits"
            echo "ok: find_package from $folder/ (mingw-w64 and clang-cl/lld-link)"
        done
        ;;
    *.tar.gz)
        tar -xzf "$archive" -C unpacked
        top=tarn_device-$version-linux-x86_64
        mapfile -t want < <(install_tree "" "$version" "$config")
        expect_listing "unpacked/$top" "${want[@]}"
        ;;
    esac
    while read -r header; do
        cmp "$header" "$root/include/tarn_device.h" || fail "$header is not the source's header"
    done < <(find "unpacked/$top" -name tarn_device.h)
    echo "ok: $archive"
    ;;
*)
    echo "unknown step $step" >&2
    exit 2
    ;;
esac
