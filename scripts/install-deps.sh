#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for building and testing (run as root). Packages that
# are already there are left alone, so a second run costs a few seconds.
set -euo pipefail
packages=(
    cmake ninja-build g++ python3 zlib1g-dev
    googletest libgtest-dev libcli11-dev
    g++-mingw-w64-x86-64 g++-mingw-w64-i686 libz-mingw-w64-dev
    wine wine64 wine32:i386
    unzip zip libarchive-tools p7zip-full
    clang clang-format clang-tidy libclang-rt-14-dev valgrind util-linux procps
    llvm lld pkg-config
    python3-venv python3-setuptools python3-wheel python3-cffi python3-mypy
    mono-mcs mono-runtime
    qemu-system-x86 busybox-static cpio usbip iproute2
    bash-completion fish zsh groff-base
)
missing=()
for package in "${packages[@]}"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps.sh: these packages are missing and installing them needs root" >&2
    exit 1
fi
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
