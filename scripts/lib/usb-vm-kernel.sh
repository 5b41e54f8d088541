# Sourced by scripts/usb-vm.sh: the guest's kernel, its modules and the initramfs. The kernel is
# Debian's own package, fetched with apt-get download and unpacked with dpkg-deb into a cache, so
# the host's /boot and /lib/modules stay as they are.

# The modules the guest loads; their dependencies are added. Everything else of the kernel's
# 400 MB of modules stays out of the initramfs.
USB_VM_MODULES=(virtio_pci 9pnet_virtio 9p overlay configfs dummy_hcd libcomposite usb_f_acm cdc-acm)
# Taken when the kernel has them: the private network between two machines and USB/IP
# (usbip-host exports a device, vhci-hcd attaches one). The remote checks skip without them.
USB_VM_OPTIONAL_MODULES=(virtio_net usbip-core usbip-host vhci-hcd)

# The kernel package that linux-image-amd64 currently depends on, and its version.
usb_vm_kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' | head -n 1
}

# usb_vm_kernel CACHE: prints the folder that holds `kernel` (the image QEMU boots) and
# `modules/` (the modules in load order), unpacking the package into CACHE the first time. Two
# lanes that start at once (ctest runs the local and the remote one side by side) take turns: the
# second waits for the first's fetch and uses it, instead of clearing it as an interrupted one.
usb_vm_kernel() {
    mkdir -p "$1"
    (
        flock 8
        usb_vm_kernel_unlocked "$1"
    ) 8>"$1/fetch.lock"
}

usb_vm_kernel_unlocked() {
    local cache=$1 package version dir
    package=$(usb_vm_kernel_package)
    if [ -z "$package" ] && [ "$(id -u)" -eq 0 ]; then
        apt-get update -qq >&2
        package=$(usb_vm_kernel_package)
    fi
    [ -n "$package" ] || { echo "usb-vm: apt-cache knows no linux-image-amd64" >&2; return 1; }
    version=$(apt-cache show --no-all-versions "$package" | sed -n 's/^Version: //p' | head -n 1)
    dir=$cache/${package}_${version//:/%}
    if [ "$(cat "$dir/ready" 2>/dev/null)" = "${USB_VM_MODULES[*]} ${USB_VM_OPTIONAL_MODULES[*]}" ]; then
        echo "$dir"
        return 0
    fi
    echo "usb-vm: fetching $package $version into $dir" >&2
    # What an earlier, interrupted fetch left goes first.
    rm -rf "$dir" "$dir.new" "$cache"/unpack.*
    mkdir -p "$cache"
    local unpack
    unpack=$(mktemp -d "$cache/unpack.XXXXXX")
    (cd "$unpack" && apt-get download -qq -o APT::Sandbox::User=root "$package=$version") >&2
    dpkg-deb -x "$unpack"/*.deb "$unpack/root"
    mkdir -p "$dir.new/modules"
    usb_vm_boot_image "$unpack/root/boot/vmlinuz-${package#linux-image-}" "$dir.new/kernel"
    usb_vm_copy_modules "$unpack/root/lib/modules/${package#linux-image-}" "$dir.new/modules"
    rm -rf "$unpack"
    echo "${USB_VM_MODULES[*]} ${USB_VM_OPTIONAL_MODULES[*]}" >"$dir.new/ready"
    mv "$dir.new" "$dir"
    echo "$dir"
}

# usb_vm_boot_image VMLINUZ OUT: the uncompressed kernel (an ELF that QEMU starts directly, through
# its PVH entry, seconds sooner than the compressed image through the firmware); the compressed
# image itself when it holds no xz stream.
usb_vm_boot_image() {
    python3 - "$1" "$2" <<'PY'
import lzma, shutil, sys
source, target = sys.argv[1], sys.argv[2]
data = open(source, "rb").read()
start = data.find(b"\xfd7zXZ\x00")
image = lzma.LZMADecompressor().decompress(data[start:]) if start >= 0 else b""
if image[:4] == b"\x7fELF":
    open(target, "wb").write(image)
else:
    shutil.copyfile(source, target)
PY
}

# usb_vm_copy_modules MODULES_DIR OUT: copies the wanted modules and what they depend on (the
# `depends=` of each module's .modinfo) into OUT as NN-name.ko, dependencies first; an optional
# module the kernel lacks is left out.
usb_vm_copy_modules() {
    local from=$1 out=$2 count=0
    declare -A path=() placed=()
    local file name
    while IFS= read -r file; do
        name=$(basename "$file" .ko)
        path[${name//-/_}]=$file
    done < <(find "$from/kernel" -name '*.ko')
    place() {
        local key=${1//-/_} dep
        [ -z "${placed[$key]:-}" ] || return 0
        [ -n "${path[$key]:-}" ] || { echo "usb-vm: the kernel has no module $1" >&2; return 1; }
        placed[$key]=1
        for dep in $(tr '\0' '\n' <"${path[$key]}" | sed -n 's/^depends=//p' | tr ',' ' '); do
            place "$dep"
        done
        count=$((count + 1))
        cp "${path[$key]}" "$out/$(printf '%02d' "$count")-$key.ko"
    }
    local module
    for module in "${USB_VM_MODULES[@]}"; do
        place "$module"
    done
    for module in "${USB_VM_OPTIONAL_MODULES[@]}"; do
        if [ -n "${path[${module//-/_}]:-}" ]; then
            place "$module"
        else
            echo "usb-vm: the kernel has no module $module; the remote checks will skip" >&2
        fi
    done
}

# usb_vm_initramfs KERNEL_DIR INIT OUT: a busybox initramfs with the kernel's modules and INIT as
# its /init, uncompressed (a few MB: reading it costs the guest less than inflating it).
usb_vm_initramfs() {
    local kernel_dir=$1 init=$2 out=$3 tree applet
    tree=$(mktemp -d)
    mkdir -p "$tree"/{bin,dev,proc,sys,host,out,upper,newroot,modules}
    cp "$(command -v busybox)" "$tree/bin/busybox"
    # Linking `busybox` itself would replace the binary with a link to itself.
    for applet in $(busybox --list); do
        [ "$applet" = busybox ] || ln -s busybox "$tree/bin/$applet"
    done
    cp "$kernel_dir"/modules/*.ko "$tree/modules/"
    install -m 755 "$init" "$tree/init"
    (cd "$tree" && find . | cpio -o -H newc --quiet) >"$out.new"
    rm -rf "$tree"
    mv "$out.new" "$out"
}
