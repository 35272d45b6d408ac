#!/usr/bin/env bash
# Installs the Debian packages that building and testing the kit need, where
# they are missing. Runs apt-get as root (through sudo when not root). It says
# in one line what it installs; apt's own output goes to build/deps.log, whose
# end is shown only when apt fails.
set -euo pipefail

packages=(
  cmake make g++ g++-multilib clang libclang-rt-dev git file
  googletest libbenchmark-dev libssl-dev libmicrohttpd-dev libcurl4-openssl-dev
  bzip2 lbzip2 gzip pigz ncompress zip unzip tar makeself hyperfine time
  curl perl python3 procps debootstrap
  lintian dpkg-dev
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
if [ ${#missing[@]} -gt 0 ] || [ ! -x "${ORVEX_DEPS_DIR:-/var/cache/orvex-deps}/bzip2-i386/bin/bzip2" ]; then
  mkdir -p "$log_dir"
  : >"$log"
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "deps.sh: installing the Debian packages that the kit's build and tests need" \
       "(apt's output: $log): ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt_logged apt-get update
  apt_logged apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The 32-bit sample package embeds Debian's i386 bzip2 program as its
# decompressor image; it cannot be installed beside the native one, so its
# package is unpacked into a cache of the kit's own.
bzip2_i386_dir=${ORVEX_DEPS_DIR:-/var/cache/orvex-deps}/bzip2-i386
if [ ! -x "$bzip2_i386_dir/bin/bzip2" ]; then
  echo "deps.sh: unpacking Debian's i386 bzip2 into $bzip2_i386_dir for the 32-bit sample package" \
       "(apt's output: $log)"
  tmp=$(mktemp -d)
  if ! (cd "$tmp" && apt-get download bzip2:i386 >>"$log" 2>&1); then
    apt_logged apt-get update
    (cd "$tmp" && apt-get download bzip2:i386 >>"$log" 2>&1) || {
      echo "deps.sh: apt-get download bzip2:i386 failed; the end of $log:" >&2
      tail -n 25 "$log" >&2
      rm -rf "$tmp"
      exit 1
    }
  fi
  dpkg-deb -x "$tmp"/bzip2_*_i386.deb "$tmp/x"
  "${sudo_cmd[@]}" mkdir -p "$bzip2_i386_dir/bin"
  "${sudo_cmd[@]}" cp "$tmp/x/bin/bzip2" "$bzip2_i386_dir/bin/bzip2"
  rm -rf "$tmp"
fi
