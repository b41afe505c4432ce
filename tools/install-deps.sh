#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine, x86_64 host and AArch64 cross
# target. Idempotent: when everything is present it checks and returns without touching apt.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
sysroot="$root/.deps/arm64"

native_pkgs=(build-essential cmake ninja-build pkg-config llvm-14-dev libsodium-dev libgtest-dev
             libgmock-dev googletest libbenchmark-dev libboost1.81-dev curl)
cross_pkgs=(g++-aarch64-linux-gnu qemu-user libc6:arm64 libstdc++6:arm64 libsodium-dev:arm64
            libsodium23:arm64 libtinfo6:arm64)

missing=()
for p in "${native_pkgs[@]}" "${cross_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

sudo_() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    sudo_ dpkg --add-architecture arm64
  fi
  sudo_ apt-get update -qq
  DEBIAN_FRONTEND=noninteractive sudo_ apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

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
