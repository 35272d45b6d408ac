#!/usr/bin/env bash
# Installs the Debian packages that building and testing the kit need, where
# they are missing. Runs apt-get as root (through sudo when not root).
set -euo pipefail

packages=(
  cmake make g++ g++-multilib clang libclang-rt-dev git file
  googletest libbenchmark-dev libssl-dev libmicrohttpd-dev libcurl4-openssl-dev
  bzip2 lbzip2 gzip pigz ncompress zip unzip tar makeself hyperfine time
  curl perl python3 procps debootstrap strace
)
# The 32-bit x86 build and the 32-bit sample package need these for i386.
i386_packages=(libssl-dev:i386 libmicrohttpd-dev:i386 libbz2-1.0:i386)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}" "${i386_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo_cmd[@]}" dpkg --add-architecture i386
  missing+=("${i386_packages[@]}")
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The 32-bit sample package embeds Debian's i386 bzip2 program as its
# decompressor image; it cannot be installed beside the native one, so its
# package is unpacked into a cache of the kit's own.
bzip2_i386_dir=${ORVEX_DEPS_DIR:-/var/cache/orvex-deps}/bzip2-i386
if [ ! -x "$bzip2_i386_dir/bin/bzip2" ]; then
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get download bzip2:i386 >/dev/null 2>&1 ||
     { "${sudo_cmd[@]}" apt-get update -qq && apt-get download bzip2:i386; })
  "${sudo_cmd[@]}" mkdir -p "$bzip2_i386_dir"
  "${sudo_cmd[@]}" dpkg-deb -x "$tmp"/bzip2_*_i386.deb "$tmp/x"
  "${sudo_cmd[@]}" cp "$tmp/x/bin/bzip2" "$bzip2_i386_dir/bin/bzip2" 2>/dev/null ||
    { "${sudo_cmd[@]}" mkdir -p "$bzip2_i386_dir/bin" &&
      "${sudo_cmd[@]}" cp "$tmp/x/bin/bzip2" "$bzip2_i386_dir/bin/bzip2"; }
  rm -rf "$tmp"
fi

# The sample payload ships Debian's libmicrohttpd (a minimal Debian system
# lacks it) in its Lib/, with the package's copyright file: unpacked from
# Debian's own package of each architecture, never taken from this machine's
# installed files.
for arch in i386 amd64; do
  mhd_dir=${ORVEX_DEPS_DIR:-/var/cache/orvex-deps}/libmicrohttpd12-$arch
  if [ ! -e "$mhd_dir/lib/libmicrohttpd.so.12" ]; then
    tmp=$(mktemp -d)
    (cd "$tmp" && apt-get download "libmicrohttpd12:$arch" >/dev/null 2>&1 ||
       { "${sudo_cmd[@]}" apt-get update -qq && apt-get download "libmicrohttpd12:$arch"; })
    dpkg-deb -x "$tmp"/libmicrohttpd12_*_"$arch".deb "$tmp/x"
    "${sudo_cmd[@]}" mkdir -p "$mhd_dir/lib"
    "${sudo_cmd[@]}" cp -L "$tmp"/x/usr/lib/*-linux-gnu/libmicrohttpd.so.12 "$mhd_dir/lib/"
    "${sudo_cmd[@]}" cp "$tmp/x/usr/share/doc/libmicrohttpd12/copyright" "$mhd_dir/copyright"
    rm -rf "$tmp"
  fi
done
