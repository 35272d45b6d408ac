#!/usr/bin/env bash
# Signed packages checked by the standard tool alone, on a minimal Debian
# root (debootstrap --variant=minbase) with nothing added but Debian's
# minisign and the libsodium23 it needs: a package built with
# "ovpack build --sign" and the same package built unsigned and then signed
# with "ovpack sign" are the same bytes, .minisig included, and
# "minisign -Vm" verifies both inside the root, as it does the kit's signed
# sample package with the sample public key; a package with one changed byte
# and a package checked against another key are refused. Needs root and
# debootstrap, and apt's mirror for the two .deb files; where they are
# missing it says "SKIP: ..." and ends with status 77.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/debian-root.sh

if ! debroot_check; then
  rm -f "$debroot_registry"
  exit 77
fi
work=$(mktemp -d)
cleanup() {
  debroot_cleanup
  rm -rf "$work"
}
trap cleanup EXIT

if [ ! -f build/release/CMakeCache.txt ]; then
  cmake --preset release >/dev/null || exit 1
fi
cmake --build --preset release -j 4 >/dev/null || exit 1
ovpack=$PWD/build/release/bin/ovpack
sample=$PWD/build/release/example/orvex-sample-x86_64.run
sample_pub=$PWD/build/release/example/orvex-sample-signing.pub
tree=$PWD/build/release/example/sample-tree-x86_64

if ! (cd "$work" && apt-get download minisign:amd64 libsodium23:amd64 >"$work/apt.log" 2>&1); then
  echo "SKIP: cannot download minisign and libsodium23 from apt's mirror (see below)"
  tail -n 5 "$work/apt.log"
  exit 77
fi

source scripts/checks.sh

mkdir -p "$work/x/built" "$work/x/signed"
"$ovpack" keygen -o "$work/x/release" --unencrypted >/dev/null || exit 1
"$ovpack" keygen -o "$work/x/other" --unencrypted >/dev/null || exit 1
"$ovpack" build -q --payload "$tree" --tag bz2 --sign "$work/x/release.key" \
  -o "$work/x/built/orvex-setup.run" || exit 1
"$ovpack" build -q --payload "$tree" --tag bz2 -o "$work/x/signed/orvex-setup.run" || exit 1
"$ovpack" sign --key "$work/x/release.key" "$work/x/signed/orvex-setup.run" >/dev/null || exit 1
if cmp -s "$work/x/built/orvex-setup.run" "$work/x/signed/orvex-setup.run" &&
  cmp -s "$work/x/built/orvex-setup.run.minisig" "$work/x/signed/orvex-setup.run.minisig"; then
  pass "build --sign and sign give the same package and .minisig bytes"
else
  fail "build --sign and sign give different bytes"
fi
cp "$work/x/built/orvex-setup.run" "$work/x/changed.run"
cp "$work/x/built/orvex-setup.run.minisig" "$work/x/changed.run.minisig"
printf 'X' | dd of="$work/x/changed.run" bs=1 seek=5000 conv=notrunc status=none
cp "$sample" "$sample.minisig" "$sample_pub" "$work/x/"

root=$(debroot_fresh amd64) || exit 1
mkdir -p "$root/tmp/debs" "$root/tmp/x"
cp "$work"/*.deb "$root/tmp/debs/"
cp -a "$work/x/." "$root/tmp/x/"
if debroot_run "$root" /bin/sh -c 'dpkg -i /tmp/debs/*.deb' >"$work/dpkg.log" 2>&1; then
  pass "minisign installed in a minimal root ($(cd "$work" && ls ./*.deb | tr '\n' ' '))"
else
  fail "dpkg -i minisign in the root"
  tail -n 10 "$work/dpkg.log"
fi

# Runs minisign inside the root; its status.
minisign_in_root() {
  debroot_run "$root" minisign -Vm "$@" >"$work/minisign.log" 2>&1
}
for pkg in built signed; do
  if minisign_in_root "/tmp/x/$pkg/orvex-setup.run" -p /tmp/x/release.pub; then
    pass "minisign -Vm verifies the package of $pkg: $(grep -i 'trusted comment' "$work/minisign.log")"
  else
    fail "minisign -Vm of the package of $pkg: $(cat "$work/minisign.log")"
  fi
done
if minisign_in_root "/tmp/x/$(basename "$sample")" -p "/tmp/x/$(basename "$sample_pub")"; then
  pass "minisign -Vm verifies the kit's signed sample package"
else
  fail "minisign -Vm of the sample package: $(cat "$work/minisign.log")"
fi
if ! minisign_in_root /tmp/x/changed.run -p /tmp/x/release.pub; then
  pass "minisign -Vm refuses a package with one changed byte"
else
  fail "minisign -Vm accepted a changed package"
fi
if ! minisign_in_root /tmp/x/built/orvex-setup.run -p /tmp/x/other.pub; then
  pass "minisign -Vm refuses the package against another key"
else
  fail "minisign -Vm accepted another key"
fi

checks_end signature
