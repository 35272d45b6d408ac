#!/usr/bin/env bash
# Makes the kit's two Debian packages from two builds of this tree and
# writes them into OUTDIR:
#
#   orvex-installer-kit_<version>_amd64.deb      from the native release build
#                                                (preset release, build/release)
#   orvex-installer-kit-dev_<version>_i386.deb   from the i386 build (preset
#                                                i386, build/i386)
#
# The i386 build comes first: the native one carries its launcher template,
# decompressor and uninstaller images and packs the 32-bit sample package
# from its programs. Both use the presets' own build directories, so that a
# tree built for the tests is not built again. What the kit takes from
# Debian's packages of each machine must be in /var/cache/orvex-deps
# (scripts/deps.sh, as root, fills it); without it the kit would lack images
# and sample packages, and this script refuses to package it.
#
#   bash scripts/debs.sh OUTDIR
#
# ORVEX_JOBS sets the build's parallel jobs (default: every core). Exits 0
# when both packages are in OUTDIR, 1 when a step failed (its log's end is
# shown), 2 on a wrong command line.
set -euo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: bash scripts/debs.sh OUTDIR" >&2
  exit 2
fi
mkdir -p "$1" || { echo "debs.sh: cannot make the directory $1" >&2; exit 1; }
out=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
jobs=${ORVEX_JOBS:-$(nproc)}
log_dir=$PWD/build
mkdir -p "$log_dir"

# Runs a step with its output in build/debs-<name>.log; on failure shows the
# log's end and ends the script.
step() {
  local name=$1 log=$log_dir/debs-$1.log
  shift
  if ! "$@" >"$log" 2>&1; then
    echo "debs.sh: $name failed; the end of $log:" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
}

echo "debs.sh: building the i386 preset (build/i386), then the release preset (build/release)"
step configure-i386 cmake --preset i386
step build-i386 cmake --build --preset i386 -j "$jobs"
# Configured again after the i386 build, so that it finds what that made.
step configure-release cmake --preset release
step build-release cmake --build --preset release -j "$jobs"

# The native kit is whole only with the i386 artefacts and both sample
# packages; a configure that left something out says why in its log.
missing=()
for f in lib/orvex/ovlauncher-i386 lib/orvex/decompressors/i386/unzip \
         lib/orvex/decompressors/x86_64/unzip lib/orvex/uninstall/i386/uninstall \
         example/orvex-sample-x86_64.run example/orvex-sample-i386.run; do
  [ -e "build/release/$f" ] || missing+=("build/release/$f")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "debs.sh: the release build lacks ${missing[*]}; what its configure left out:" >&2
  sed -n '/^This build leaves out:/,/^--/p' "$log_dir/debs-configure-release.log" | grep -v '^--' >&2 || true
  echo "debs.sh: run scripts/deps.sh (as root) to fill /var/cache/orvex-deps" >&2
  exit 1
fi

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
kit=orvex-installer-kit_${version}_amd64.deb
dev=orvex-installer-kit-dev_${version}_i386.deb
rm -f build/release/orvex-installer-kit*.deb build/i386/orvex-installer-kit*.deb \
  "$out/$kit" "$out/$dev"
step cpack-release sh -c 'cd build/release && cpack -G DEB'
step cpack-i386 sh -c 'cd build/i386 && cpack -G DEB'
for pair in "release:$kit" "i386:$dev"; do
  dir=build/${pair%%:*} name=${pair#*:}
  made=$(cd "$dir" && ls orvex-installer-kit*.deb 2>/dev/null | tr '\n' ' ')
  if [ "$made" != "$name " ]; then
    echo "debs.sh: cpack in $dir made \"${made% }\", not $name alone" >&2
    exit 1
  fi
  mv "$dir/$name" "$out/$name"
done
echo "debs.sh: wrote $out/$kit and $out/$dev"
