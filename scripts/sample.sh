#!/usr/bin/env bash
# The main job for now: builds the kit (release preset), makes a demonstration
# installer package from example/demo-payload (whose second stage is a small
# script) with ovpack, and runs it in ./scratch/run, telling what happened.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

ovpack=build/release/bin/ovpack
pkg=scratch/orvex-demo-installer.bin
mkdir -p scratch
echo
echo "=== ovpack build: example/demo-payload -> $pkg"
"$ovpack" build --payload example/demo-payload --tag bz2 -o "$pkg"
"$ovpack" info "$pkg"

echo
echo "=== running the package in scratch/run (progress-only mode, EULA accepted)"
rm -rf scratch/run
mkdir -p scratch/run
status=0
(cd scratch/run && ../orvex-demo-installer.bin --progress-only 4838 --demo "hello world") ||
  status=$?
echo
echo "=== the package ended with status $status; the unpacked tree is in scratch/run/ovsetup"
exit "$status"
