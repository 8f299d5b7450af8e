#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing,
# and unpacks Debian's ARM (armel) builds of zlib and liblzma into
# build/arm-deps (lib/libz.a, lib/liblzma.a, include/), the arm preset's
# FOTA_ARM_DEPS_PREFIX. The armel packages are fetched by name and unpacked
# with dpkg -x; nothing of them is installed on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
pkgs=(cmake ninja-build g++ clang libclang-rt-dev make git pkg-config
      libgtest-dev libgmock-dev googletest libbenchmark-dev
      zlib1g-dev liblzma-dev libssl-dev openssl libpng-dev
      gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib qemu-user
      bsdiff xdelta3 valgrind gzip python3 util-linux util-linux-extra gcovr)
arm_pkgs=(zlib1g-dev:armel liblzma-dev:armel)
arm_prefix=build/arm-deps

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
updated=0
apt_update() {
  if [ "$updated" -eq 0 ]; then
    $SUDO apt-get update -qq
    updated=1
  fi
}

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt_update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

if [ ! -f "$arm_prefix/lib/libz.a" ] || [ ! -f "$arm_prefix/lib/liblzma.a" ] || [ ! -f "$arm_prefix/include/lzma.h" ]; then
  echo "fetching: ${arm_pkgs[*]} into $arm_prefix"
  # apt-get download needs the armel package lists.
  if ! dpkg --print-foreign-architectures | grep -qx armel; then
    $SUDO dpkg --add-architecture armel
    updated=0
  fi
  apt-cache show "${arm_pkgs[0]}" >/dev/null 2>&1 || updated=0
  apt_update
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  chmod 755 "$work"
  mkdir "$work/debs" "$work/root"
  chmod 777 "$work/debs"  # apt's download sandbox user writes here
  (cd "$work/debs" && apt-get download -qq "${arm_pkgs[@]}")
  for deb in "$work"/debs/*.deb; do
    dpkg -x "$deb" "$work/root"
  done
  rm -rf "$arm_prefix"
  mkdir -p "$arm_prefix/lib"
  cp "$work/root/usr/lib/arm-linux-gnueabi/libz.a" "$work/root/usr/lib/arm-linux-gnueabi/liblzma.a" "$arm_prefix/lib/"
  cp -r "$work/root/usr/include" "$arm_prefix/include"
  (cd "$work/debs" && ls *.deb) > "$arm_prefix/packages.txt"
fi
