#!/usr/bin/env bash
# Installs the Debian packages that building and testing the kit need, where
# they are missing. Runs apt-get as root (through sudo when not root). It says
# in one line what it installs; apt's own output goes to build/deps.log, whose
# end is shown only when apt fails.
set -euo pipefail

packages=(
  cmake make g++ g++-multilib clang libclang-rt-dev git file pkg-config groff-base
  googletest libbenchmark-dev libssl-dev libmicrohttpd-dev libcurl4-openssl-dev
  bzip2 lbzip2 gzip pigz ncompress zip unzip tar makeself hyperfine time
  curl perl python3 procps debootstrap strace
  lintian dpkg-dev
  chromium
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

# What the sample packages take from Debian's packages of other machines,
# unpacked into a cache of the kit's own (below).
deps_dir=${ORVEX_DEPS_DIR:-/var/cache/orvex-deps}
bzip2_i386_dir=$deps_dir/bzip2-i386
unpack=()
[ -x "$bzip2_i386_dir/bin/bzip2" ] || unpack+=(bzip2:i386)
for arch in i386 amd64; do
  [ -e "$deps_dir/libmicrohttpd12-$arch/lib/libmicrohttpd.so.12" ] || unpack+=("libmicrohttpd12:$arch")
done

if [ ${#missing[@]} -gt 0 ] || [ ${#unpack[@]} -gt 0 ]; then
  what=()
  [ ${#missing[@]} -eq 0 ] ||
    what+=("installing the Debian packages that the kit's build and tests need (${missing[*]})")
  [ ${#unpack[@]} -eq 0 ] ||
    what+=("unpacking ${unpack[*]} into $deps_dir for the sample packages")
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

# The 32-bit sample package embeds Debian's i386 bzip2 program as its
# decompressor image; it cannot be installed beside the native one, so its
# package is unpacked into a cache of the kit's own.
if [ ! -x "$bzip2_i386_dir/bin/bzip2" ]; then
  tmp=$(mktemp -d)
  apt_download bzip2:i386 "$tmp"
  dpkg-deb -x "$tmp"/bzip2_*_i386.deb "$tmp/x"
  "${sudo_cmd[@]}" mkdir -p "$bzip2_i386_dir/bin"
  "${sudo_cmd[@]}" cp "$tmp/x/bin/bzip2" "$bzip2_i386_dir/bin/bzip2"
  rm -rf "$tmp"
fi

# The sample payload ships Debian's libmicrohttpd (a minimal Debian system
# lacks it) in its Lib/, with the package's copyright file: unpacked from
# Debian's own package of each architecture, never taken from this machine's
# installed files.
for arch in i386 amd64; do
  mhd_dir=$deps_dir/libmicrohttpd12-$arch
  if [ ! -e "$mhd_dir/lib/libmicrohttpd.so.12" ]; then
    tmp=$(mktemp -d)
    apt_download "libmicrohttpd12:$arch" "$tmp"
    dpkg-deb -x "$tmp"/libmicrohttpd12_*_"$arch".deb "$tmp/x"
    "${sudo_cmd[@]}" mkdir -p "$mhd_dir/lib"
    "${sudo_cmd[@]}" cp -L "$tmp"/x/usr/lib/*-linux-gnu/libmicrohttpd.so.12 "$mhd_dir/lib/"
    "${sudo_cmd[@]}" cp "$tmp/x/usr/share/doc/libmicrohttpd12/copyright" "$mhd_dir/copyright"
    rm -rf "$tmp"
  fi
done
