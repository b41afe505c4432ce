#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine, x86_64 host and AArch64 cross
# target. Idempotent: when everything is present it checks and returns without touching apt.
#
#   install-deps.sh                everything `make test` needs
#   install-deps.sh --native-only  only what the native library and the example need (`make demo`):
#                                  no test libraries, no cross tool chain, no arm64 archives, kernel
#                                  or busybox
set -euo pipefail

native_only=0
case "${1:-}" in
  "") ;;
  --native-only) native_only=1 ;;
  *) echo "usage: $0 [--native-only]" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
sysroot="$root/.deps/arm64"
vmdir="$root/.deps/vm"

library_pkgs=(build-essential cmake ninja-build pkg-config llvm-14-dev libsodium-dev libboost1.81-dev)
test_pkgs=(libgtest-dev libgmock-dev googletest libbenchmark-dev curl qemu-system-arm cpio clang-14
           libclang-rt-14-dev)
cross_pkgs=(g++-aarch64-linux-gnu qemu-user libc6:arm64 libstdc++6:arm64 libsodium-dev:arm64
            libsodium23:arm64 libtinfo6:arm64)
wanted=("${library_pkgs[@]}")
[ "$native_only" = 1 ] || wanted+=("${test_pkgs[@]}" "${cross_pkgs[@]}")

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

sudo_() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  if [ "$native_only" = 0 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    sudo_ dpkg --add-architecture arm64
  fi
  sudo_ apt-get update -qq
  DEBIAN_FRONTEND=noninteractive sudo_ apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
[ "$native_only" = 0 ] || exit 0

# llvm-14-dev:arm64 cannot be installed beside the amd64 one, so its static archives and headers are
# unpacked into a private sysroot instead; libtinfo's link name comes from the same place.
if [ ! -f "$sysroot/.complete" ]; then
  echo "install-deps: unpacking the arm64 LLVM Support archives into $sysroot"
  rm -rf "$sysroot" && mkdir -p "$sysroot/debs"
  (cd "$sysroot/debs" && apt-get download -qq llvm-14-dev:arm64 libncurses-dev:arm64)
  for d in "$sysroot"/debs/*.deb; do dpkg-deb -x "$d" "$sysroot"; done
  rm -rf "$sysroot/debs"
  touch "$sysroot/.complete"
fi

# ptrace does not work under qemu-user, so the forking modes are tested on AArch64 in a
# qemu-system-aarch64 VM (tools/vm/run-aarch64.sh). It boots Debian's cloud kernel straight into an
# initramfs whose /init is a busybox shell; neither package can be installed on this host, so both
# are unpacked here. The kernel package name carries its ABI number, so the meta package names it.
if [ ! -f "$vmdir/.complete" ]; then
  echo "install-deps: unpacking the arm64 VM kernel and busybox into $vmdir"
  rm -rf "$vmdir" && mkdir -p "$vmdir/debs" "$vmdir/unpacked"
  sudo_ apt-get update -qq
  kernel_pkg=$(apt-cache depends linux-image-cloud-arm64:arm64 |
               awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }')
  [ -n "$kernel_pkg" ] || { echo "install-deps: no arm64 cloud kernel package found" >&2; exit 1; }
  # Owned by _apt so that apt downloads sandboxed, without a warning.
  chown _apt "$vmdir/debs" 2>/dev/null || true
  (cd "$vmdir/debs" && apt-get download -qq "$kernel_pkg" busybox-static:arm64)
  for d in "$vmdir"/debs/*.deb; do dpkg-deb -x "$d" "$vmdir/unpacked"; done
  kernels=("$vmdir"/unpacked/boot/vmlinuz-*)
  cp "${kernels[0]}" "$vmdir/vmlinuz"
  cp "$vmdir/unpacked/bin/busybox" "$vmdir/busybox"
  echo "$kernel_pkg" > "$vmdir/kernel-package"
  rm -rf "$vmdir/debs" "$vmdir/unpacked"
  touch "$vmdir/.complete"
fi
