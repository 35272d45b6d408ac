#!/usr/bin/env bash
# The launcher's hand-over on a clean target system: a fresh minimal Debian
# root (amd64, debootstrap --variant=minbase) with python3-minimal and what
# it needs installed, and nothing else: no "python" on the search path. A
# package whose second stage is Bin/setup.py must start it (with python3)
# and pass the launcher's arguments on. Needs root, debootstrap and the
# Debian mirror (apt-get in the root); where roots cannot be made it says
# "SKIP: ..." and ends with status 77, which scripts/test.sh counts as
# skipped.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/debian-root.sh

if ! debroot_check; then
  rm -f "$debroot_registry"
  exit 77
fi
trap debroot_cleanup EXIT

if [ ! -f build/release/CMakeCache.txt ]; then
  cmake --preset release >/dev/null || exit 1
fi
cmake --build --preset release -j "$(nproc)" >/dev/null || exit 1

passed=0
failed=0
pass() {
  passed=$((passed + 1))
  echo "  ok: $*"
}
fail() {
  failed=$((failed + 1))
  echo "  FAILED: $*"
}

echo "=== a Bin/setup.py package on a minimal Debian amd64 root with python3-minimal"
root=$(debroot_fresh amd64) || { echo "no minimal amd64 root"; exit 1; }
if ! out=$(debroot_run "$root" /bin/sh -c 'apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      python3-minimal' 2>&1); then
  echo "cannot install python3-minimal in the root: $out"
  exit 1
fi
if debroot_run "$root" /bin/sh -c 'command -v python' >/dev/null; then
  fail "the root has a python besides python3"
fi

work=$(dirname "$root")
mkdir -p "$work/tree/Bin"
cat >"$work/tree/Bin/setup.py" <<'PY'
import os, sys
print("SETUP.PY", os.getcwd(), sys.argv[1:])
PY
if ! build/release/bin/ovpack build --payload "$work/tree" --tag tgz \
  -o "$root/tmp/pkg.run" >"$work/ovpack.log" 2>&1; then
  fail "ovpack build: $(cat "$work/ovpack.log")"
else
  out=$(debroot_run "$root" /bin/sh -c "cd /tmp && ./pkg.run -s 4838 'a b'" 2>&1)
  status=$?
  expected="SETUP.PY /tmp/ovsetup ['-s', '4838', 'a b']"
  if [ "$status" -eq 0 ] && [ "$out" = "$expected" ]; then
    pass "python3 runs Bin/setup.py with the arguments"
  else
    fail "the package ended with $status: $out"
  fi
fi

echo
echo "launcher-root: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
