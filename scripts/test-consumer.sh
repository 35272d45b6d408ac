#!/usr/bin/env bash
# Installs the release build into a scratch prefix, builds the outside project
# example/consumer against it through find_package(OrvexInstaller), and runs
# the program it makes: a version request must show the banner, and its own
# option must reach its own ParseCmdLine. The native build has no 32-bit
# target. Each installed header compiles
# alone against the installed ones, and the installed headers are those
# README.md lists. The i386 build's libraries (preset i386) are installed
# into the same prefix as the -dev:i386 package lays them out, and the same
# project is built again with the installed toolchain file against them, and
# run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${ORVEX_JOBS:-$(nproc)}

if [ ! -f build/release/CMakeCache.txt ]; then
  cmake --preset release >/dev/null
fi
cmake --build --preset release -j "$jobs" >/dev/null

# A configure builds for one machine: no target of the native build compiles
# or links for 32-bit x86 (that is the i386 preset's build). The targets are
# those the generated build names (an older tree keeps directories of gone ones).
m32=$(grep -o '[^ ]*CMakeFiles/[^ /]*\.dir' build/release/CMakeFiles/Makefile2 | LC_ALL=C sort -u |
  while read -r d; do
    for f in flags.make link.txt; do
      [ -f "build/release/$d/$f" ] && grep -q -e '-m32' "build/release/$d/$f" && echo "$d/$f"
    done
  done || true)
if [ -n "$m32" ]; then
  echo "the native build has 32-bit targets:"
  echo "$m32" | sed 's/^/  /'
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"
cmake --install build/release --prefix "$prefix" >/dev/null

# The installed headers: each compiles alone with the installed include
# directory only, includes none that is not installed, and they are the
# list of README.md's "Installed headers" (one "- `folder/Name.h`" a line).
inc=$prefix/include/orvex
installed=$(cd "$inc" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
listed=$(sed -n '/^### Installed headers/,/^#/s/^- `\([a-z]*\/[A-Za-z0-9]*\.h\)`.*/\1/p' README.md |
  LC_ALL=C sort)
if [ -z "$listed" ] || [ "$installed" != "$listed" ]; then
  echo "the installed headers differ from README.md's list:"
  diff <(echo "$listed") <(echo "$installed") | sed -n 's/^[<>]/  &/p'
  exit 1
fi
for h in $installed; do
  if ! g++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I"$inc" -x c++ "$inc/$h" \
      >"$tmp/header.log" 2>&1; then
    echo "the installed header $h does not compile alone:"
    head -n 20 "$tmp/header.log"
    exit 1
  fi
  for included in $(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$inc/$h"); do
    if [ ! -f "$inc/$included" ]; then
      echo "the installed header $h includes $included, which is not installed"
      exit 1
    fi
  done
done
echo "the $(echo "$installed" | wc -l) installed headers are README's list; each compiles alone"
cmake -S example/consumer -B "$tmp/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/build" -j "$jobs" >/dev/null

# The program runs where a second stage runs: in a work directory "ovsetup",
# which its clean exit removes.
mkdir -p "$tmp/run/ovsetup"
out=$(cd "$tmp/run/ovsetup" && "$tmp/build/consumer_setup" --version)
status=$?
if [ "$status" -ne 0 ]; then
  echo "consumer_setup --version ended with status $status"
  exit 1
fi
case "$out" in
  *" Installer"*) ;;
  *) echo "no version banner in: $out"; exit 1 ;;
esac
if [ -e "$tmp/run/ovsetup" ]; then
  echo "the work directory was not cleaned up"
  exit 1
fi
# Its own command line and port drawing replace the framework's, and it
# installs its payload (the work directory's tree) through the staged
# install: twice, the second time over the first, which it keeps as *.old.
payload_run() {  # <consumer program> <install dir> [options...]
  local prog=$1 inst=$2
  shift 2
  mkdir -p "$tmp/run/ovsetup/Bin" "$tmp/run/ovsetup/data"
  echo "consumer data" >"$tmp/run/ovsetup/data/file.txt"
  cp "$prog" "$tmp/run/ovsetup/Bin/setup"
  (cd "$tmp/run/ovsetup" && ./Bin/setup -p 4838 -d "$inst" "$@")
}
for round in 1 2; do
  own=$(payload_run "$tmp/build/consumer_setup" "$tmp/inst" --extra-port 12345 --debug) || {
    echo "the consumer's install (round $round) failed: $own"
    exit 1
  }
  case "$own" in
    *"Option: debug"*"extra port 12345"*"consumer server checked in $tmp/inst"*) ;;
    *) echo "the consumer's own command line did not apply: $own"; exit 1 ;;
  esac
done
for f in data/file.txt medserver.cfg Bin.old data; do
  [ -e "$tmp/inst/$f" ] || { echo "the consumer's install has no $f"; exit 1; }
done
for f in Bin/setup .orvex-setup; do
  [ ! -e "$tmp/inst/$f" ] || { echo "the consumer's install left $f"; exit 1; }
done
echo "consumer built against the installed kit; banner: $(printf '%s' "$out" | sed -n '2s/ Installer.*/ Installer/p')"

# The i386 libraries: built (the i386 preset's libraries only, where the tree
# is not built yet) and installed as the -dev:i386 package has them.
cmake --preset i386 >/dev/null
cmake --build --preset i386 -j "$jobs" --target orvex_installer orvex_console orvex_credentials \
  orvex_common orvex_sys orvex_version orvex_package orvex_launcher >/dev/null
cmake --install build/i386 --prefix "$prefix" --component i386 >/dev/null
if [ ! -f "$prefix/lib/i386-linux-gnu/cmake/OrvexInstaller/OrvexInstallerConfig.cmake" ]; then
  echo "the i386 build installed no lib/i386-linux-gnu/cmake/OrvexInstaller"
  exit 1
fi
cmake -S example/consumer -B "$tmp/build32" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_TOOLCHAIN_FILE="$prefix/share/orvex/toolchain-i386.cmake" >/dev/null
cmake --build "$tmp/build32" -j "$jobs" >/dev/null
found=$(sed -n 's/^OrvexInstaller_DIR:PATH=//p' "$tmp/build32/CMakeCache.txt")
if [ "$found" != "$prefix/lib/i386-linux-gnu/cmake/OrvexInstaller" ]; then
  echo "the 32-bit build found the kit in $found"
  exit 1
fi
# The ELF class byte: 1 for 32-bit.
if [ "$(od -An -tx1 -j4 -N1 "$tmp/build32/consumer_setup" | tr -d ' ')" != 01 ]; then
  echo "the 32-bit build made no 32-bit program"
  exit 1
fi
# Flags of the writer's own on the command line replace the toolchain
# file's initial ones; the program must still be 32-bit throughout.
cmake -S example/consumer -B "$tmp/build32-flags" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_TOOLCHAIN_FILE="$prefix/share/orvex/toolchain-i386.cmake" \
  -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_EXE_LINKER_FLAGS=-Wl,-O1 >"$tmp/flags.log" 2>&1 &&
  cmake --build "$tmp/build32-flags" -j "$jobs" >>"$tmp/flags.log" 2>&1 || {
  echo "the 32-bit build with -DCMAKE_CXX_FLAGS=-O1 failed:"
  tail -n 20 "$tmp/flags.log"
  exit 1
}
if [ "$(od -An -tx1 -j4 -N1 "$tmp/build32-flags/consumer_setup" | tr -d ' ')" != 01 ]; then
  echo "the 32-bit build with -DCMAKE_CXX_FLAGS=-O1 made no 32-bit program"
  exit 1
fi
own32=$(payload_run "$tmp/build32/consumer_setup" "$tmp/inst32" --extra-port 12345) || {
  echo "the 32-bit consumer's install failed: $own32"
  exit 1
}
case "$own32" in
  *"extra port 12345"*"consumer server checked in $tmp/inst32"*) ;;
  *) echo "the 32-bit consumer did not run: $own32"; exit 1 ;;
esac
echo "consumer built for 32-bit x86 against the installed i386 package and run"
