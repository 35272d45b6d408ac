#!/usr/bin/env bash
# Installs the Debian packages that building and testing the kit need, where
# they are missing. Runs apt-get as root (through sudo when not root). It says
# in one line what it installs; apt's own output goes to build/deps.log, whose
# end is shown only when apt fails.
set -euo pipefail

packages=(
  cmake make g++ g++-multilib clang libclang-rt-dev git file pkg-config groff-base
  googletest libbenchmark-dev libssl-dev libmicrohttpd-dev libcurl4-openssl-dev
  libbz2-dev libzstd-dev libsodium-dev
  bzip2 lbzip2 gzip pigz ncompress zip unzip zstd tar makeself hyperfine time
  curl perl python3 procps debootstrap strace acl minisign
  ansible
  lintian dpkg-dev
  chromium
)
# The 32-bit x86 build (its ovpack and medserver link libsodium), the 32-bit
# sample package and the i386 decompressor images (which link libbz2 and
# libzstd in) need these for i386.
i386_packages=(libssl-dev:i386 libmicrohttpd-dev:i386 libbz2-dev:i386 libzstd-dev:i386
  libsodium-dev:i386)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}" "${i386_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  # The i386 packages cannot be installed yet, so the loop above has
  # already counted them as missing.
  "${sudo_cmd[@]}" dpkg --add-architecture i386
fi
log_dir=$(cd "$(dirname "$0")/.." && pwd)/build
log=$log_dir/deps.log
# Runs an apt command with its output appended to the log; on failure shows
# the log's end and ends the script.
apt_logged() {
  if ! "${sudo_cmd[@]}" "$@" >>"$log" 2>&1; then
    echo "deps.sh: $* failed; the end of $log:" >&2
    tail -n 25 "$log" >&2
    exit 1
  fi
}
mkdir -p "$log_dir"
: >"$log"
# Downloads Debian's package PKG into DIR, updating apt's lists first when it
# is not found; output into the log.
apt_download() {
  (cd "$2" && apt-get download "$1" >>"$log" 2>&1) && return 0
  apt_logged apt-get update
  if ! (cd "$2" && apt-get download "$1" >>"$log" 2>&1); then
    echo "deps.sh: apt-get download $1 failed; the end of $log:" >&2
    tail -n 25 "$log" >&2
    exit 1
  fi
}

# What the kit's decompressor images and the sample packages take from
# Debian's packages of each machine, unpacked into a cache of the kit's own
# (below).
deps_dir=${ORVEX_DEPS_DIR:-/var/cache/orvex-deps}
unpack=()
for arch in i386 amd64; do
  [ -x "$deps_dir/unzip-$arch/bin/unzip" ] || unpack+=("unzip:$arch")
  [ -e "$deps_dir/libmicrohttpd12-$arch/lib/libmicrohttpd.so.12" ] || unpack+=("libmicrohttpd12:$arch")
done

if [ ${#missing[@]} -gt 0 ] || [ ${#unpack[@]} -gt 0 ]; then
  what=()
  [ ${#missing[@]} -eq 0 ] ||
    what+=("installing the Debian packages that the kit's build and tests need (${missing[*]})")
  [ ${#unpack[@]} -eq 0 ] ||
    what+=("unpacking ${unpack[*]} into $deps_dir for the kit's images and the sample packages")
  if [ ${#what[@]} -eq 2 ]; then
    echo "deps.sh: ${what[0]}, and ${what[1]}; apt's output goes to $log"
  else
    echo "deps.sh: ${what[0]}; apt's output goes to $log"
  fi
fi

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt_logged apt-get update
  apt_logged apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Unpacks Debian's package PKG of ARCH and copies files of it into DIR:
# each FILE (a path inside the package; it may hold a * for the multiarch
# directory) into DIR/SUB, links followed.
#   unpack_deb PKG ARCH DIR SUB=FILE...
unpack_deb() {
  local pkg=$1 arch=$2 dir=$3 tmp pair sub
  shift 3
  tmp=$(mktemp -d)
  apt_download "$pkg:$arch" "$tmp"
  dpkg-deb -x "$tmp/$pkg"_*_"$arch".deb "$tmp/x"
  for pair in "$@"; do
    sub=${pair%%=*}
    "${sudo_cmd[@]}" mkdir -p "$dir/$sub"
    # shellcheck disable=SC2086 # the file's * is meant to expand
    "${sudo_cmd[@]}" cp -L "$tmp"/x/${pair#*=} "$dir/$sub/"
  done
  rm -rf "$tmp"
}

# Both are unpacked from Debian's own package of each machine (the i386 one
# cannot be installed beside the native one), never taken from this
# machine's installed files, and come with the package's copyright file:
# the kit ships Debian's unzip program of each machine as its zip
# decompressor image, and the sample payload ships Debian's libmicrohttpd (a
# minimal Debian system lacks it) in its Lib/.
for arch in i386 amd64; do
  [ -x "$deps_dir/unzip-$arch/bin/unzip" ] ||
    unpack_deb unzip "$arch" "$deps_dir/unzip-$arch" bin=usr/bin/unzip \
      .=usr/share/doc/unzip/copyright
  [ -e "$deps_dir/libmicrohttpd12-$arch/lib/libmicrohttpd.so.12" ] ||
    unpack_deb libmicrohttpd12 "$arch" "$deps_dir/libmicrohttpd12-$arch" \
      lib=usr/lib/*-linux-gnu/libmicrohttpd.so.12 .=usr/share/doc/libmicrohttpd12/copyright
done
