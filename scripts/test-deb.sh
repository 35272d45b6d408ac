#!/usr/bin/env bash
# The kit as a Debian package, as a release engineer meets it: makes
# orvex-installer-kit_<version>_amd64.deb and
# orvex-installer-kit-dev_<version>_i386.deb with scripts/debs.sh (from the
# i386 and the release builds), checks them with lintian (no errors), then installs it with apt, its Depends
# pulled from Debian, in a fresh minimal amd64 Debian root and there runs
# ovpack --help and man -w ovpack, makes a package of a small tree with the
# installed ovpack and runs it (the second stage's status comes back), runs
# the installed sample package, checks the sample packages' signatures with
# the installed sample public key, and builds example/consumer with g++ and cmake
# through find_package(OrvexInstaller) with no prefix path. With the second
# package and g++-multilib it
# builds example/consumer and a small installer of its own for 32-bit x86
# with the kit's toolchain file, packs each with ovpack build --arch i386 and
# runs the packages in a fresh minimal i386 root with nothing added.
#
# The install in a root needs root, debootstrap and overlay mounts; without
# them that part is skipped with a "SKIP:" line and status 77. Downloads are
# cached in ORVEX_DEPS_DIR (default /var/cache/orvex-deps)/apt-archives and
# apt-lists, so a second run downloads nothing new.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=$repo/build/release

if [ "$(dpkg --print-architecture 2>/dev/null)" != amd64 ]; then
  echo "SKIP: the kit's Debian package is made and tried on amd64 machines only"
  exit 77
fi

tmp=$(mktemp -d)
# shellcheck source=scripts/debian-root.sh
source scripts/debian-root.sh
cleanup() {
  debroot_cleanup
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Shows the end of a log and fails.
fail_with_log() {
  echo "test-deb: $1 failed; the end of $2:"
  tail -n 30 "$2"
  exit 1
}

# --- The package ------------------------------------------------------------
bash scripts/debs.sh "$tmp/debs" || exit 1
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb_name=orvex-installer-kit_${version}_amd64.deb
deb=$tmp/debs/$deb_name
dev_name=orvex-installer-kit-dev_${version}_i386.deb
dev=$tmp/debs/$dev_name
made=$(cd "$tmp/debs" && ls | LC_ALL=C sort)
if [ "$made" != "$(printf '%s\n' "$deb_name" "$dev_name" | LC_ALL=C sort)" ]; then
  echo "test-deb: scripts/debs.sh wrote $(echo "$made" | tr '\n' ' '), not $deb_name and $dev_name"
  exit 1
fi
for field in "Architecture: i386" "Multi-Arch: same" "Depends: orvex-installer-kit:amd64 (= $version)"; do
  if ! dpkg-deb -f "$dev" | grep -qxF "$field"; then
    echo "test-deb: $dev_name has no \"$field\": $(dpkg-deb -f "$dev" | tr '\n' ' ')"
    exit 1
  fi
done
# The i386 package holds the 32-bit libraries, their CMake package and its
# doc directory, nothing else; the kit no header of the internals.
dpkg-deb -c "$dev" | awk '{print $6}' >"$tmp/dev-contents.txt"
dpkg-deb -c "$deb" | awk '{print $6}' >"$tmp/kit-contents.txt"
extra=$(grep -Ev '^\./(usr/(lib/(i386-linux-gnu/.*)?|share/(doc/(orvex-installer-kit-dev/.*)?)?)?)?$' \
  "$tmp/dev-contents.txt" || true)
for f in usr/lib/i386-linux-gnu/liborvex_installer.a \
         usr/lib/i386-linux-gnu/cmake/OrvexInstaller/OrvexInstallerConfig.cmake \
         usr/share/doc/orvex-installer-kit-dev/copyright \
         usr/share/doc/orvex-installer-kit-dev/changelog.gz; do
  grep -qxF "./$f" "$tmp/dev-contents.txt" || extra="$extra (and no /$f)"
done
if [ -n "$extra" ]; then
  echo "test-deb: $dev_name holds other files than the i386 libraries and their doc directory: $extra"
  exit 1
fi
internal=$(grep -E '^\./usr/include/orvex/(sys/|launcher/(Extraction|ShellCommand)\.h|installer/(ExtendedAttributes|InstallDirTrust|InstallTransaction|NoFollowPath)\.h|package/(ArchiveDigest|PackageHead|PieceDigest)\.h)' \
  "$tmp/kit-contents.txt" || true)
if [ -n "$internal" ]; then
  echo "test-deb: $deb_name installs headers of the internals: $(echo "$internal" | tr '\n' ' ')"
  exit 1
fi
control_version=$(dpkg-deb -f "$deb" Version)
if [ "$control_version" != "$version" ]; then
  echo "test-deb: the package's version is $control_version, the project's $version"
  exit 1
fi
depends=$(dpkg-deb -f "$deb" Depends)
# What the packaging rules name (their versions aside), and the C library
# that dpkg-shlibdeps adds.
named=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_DEPENDS "\(.*\)")$/\1/p' cmake/OrvexPackage.cmake |
  sed 's/ *([^)]*)//g; s/,/ /g')
[ -n "$named" ] || { echo "test-deb: cmake/OrvexPackage.cmake names no Depends"; exit 1; }
for tool in $named libc6; do
  case ", $depends," in
    *", $tool "* | *", $tool,"*) ;;
    *)
      echo "test-deb: the package does not depend on $tool: Depends: $depends"
      exit 1
      ;;
  esac
done
echo "built $deb_name ($(du -k "$deb" | cut -f1) KiB); Depends: $depends"

# lintian: errors fail the test; warnings are shown (the overrides, with why
# each stays, are in cmake/debian/lintian-overrides).
for f in "$deb" "$dev"; do
  lintian_status=0
  lintian --fail-on error "$f" >"$tmp/lintian.log" 2>&1 || lintian_status=$?
  grep -v 'running with root privileges is not recommended' "$tmp/lintian.log" | grep -v '^N:' || true
  if [ "$lintian_status" -ne 0 ]; then
    echo "test-deb: lintian reports errors on ${f##*/} (status $lintian_status)"
    exit 1
  fi
done
echo "lintian: no errors in $deb_name and $dev_name"

# The Ansible collection, where Ansible looks without configuration.
collection=usr/share/ansible/collections/ansible_collections/orvex/installer
if ! dpkg-deb -c "$deb" >"$tmp/contents.txt" ||
  ! grep -q " \./$collection/plugins/modules/package.py$" "$tmp/contents.txt"; then
  echo "test-deb: $deb_name has no /$collection/plugins/modules/package.py"
  exit 1
fi
if command -v ansible-doc >/dev/null 2>&1; then
  dpkg-deb -x "$deb" "$tmp/unpacked"
  if ! ANSIBLE_COLLECTIONS_PATH=$tmp/unpacked/usr/share/ansible/collections \
    ansible-doc orvex.installer.package 2>&1 | grep -q '^OPTIONS'; then
    echo "test-deb: ansible-doc does not show orvex.installer.package from $deb_name"
    exit 1
  fi
  echo "ansible-doc orvex.installer.package shows the module of $deb_name"
fi

# --- The install in a minimal Debian root -----------------------------------
if ! debroot_check; then
  echo "test-deb: the package builds and passes lintian; its install in a minimal root is skipped"
  exit 77
fi

root=$(debroot_fresh amd64)
cache=${ORVEX_DEPS_DIR:-/var/cache/orvex-deps}
mkdir -p "$cache/apt-archives/partial" "$cache/apt-lists/partial"
mount --bind "$cache/apt-archives" "$root/var/cache/apt/archives"
mount --bind "$cache/apt-lists" "$root/var/lib/apt/lists"
# apt in the root reaches the registry the machine's apt uses, where the
# machine runs the root's suite.
if [ -f /etc/apt/sources.list.d/debian.sources ] &&
  [ "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" = "$debroot_suite" ]; then
  rm -f "$root/etc/apt/sources.list"
  cp /etc/apt/sources.list.d/debian.sources "$root/etc/apt/sources.list.d/"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
mkdir -p "$root/tmp/kit"
cp "$deb" "$dev" "$root/tmp/kit/"
cp -r example/consumer "$root/tmp/kit/consumer"

apt_log=$build/test-deb-apt.log
echo "installing $deb_name and $dev_name with apt in a minimal $debroot_suite root, with g++," \
     "g++-multilib, cmake and man-db (apt's output: $apt_log)"
# Parallel runs share the download caches; apt's own locks would make the
# second one fail rather than wait.
if ! (
  flock 9
  debroot_run "$root" dpkg --add-architecture i386 &&
    debroot_run "$root" env DEBIAN_FRONTEND=noninteractive apt-get update &&
    debroot_run "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y \
      --no-install-recommends "/tmp/kit/$deb_name" "/tmp/kit/$dev_name" g++ g++-multilib \
      cmake make man-db
) 9>"$cache/apt-cache.lock" >"$apt_log" 2>&1; then
  fail_with_log "apt-get install of $deb_name in the root" "$apt_log"
fi

# The ports of the sample package's silent install: five in a row from the
# range the tests use on which nothing here listens (the root shares this
# machine's network), so that the install does not refuse a taken one.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
base_port=
for _ in $(seq 1 50); do
  p=$((20000 + RANDOM % 9000))
  if ! listening $p && ! listening $((p + 1)) && ! listening $((p + 2)) &&
    ! listening $((p + 3)) && ! listening $((p + 4)); then
    base_port=$p
    break
  fi
done
[ -n "$base_port" ] || { echo "test-deb: found no five free ports in a row"; exit 1; }
cat >"$root/tmp/kit/check.sh" <<EOF
set -u
fail() { echo "test-deb: \$*"; exit 1; }

[ "\$(command -v ovpack)" = /usr/bin/ovpack ] || fail "ovpack is not /usr/bin/ovpack on PATH"
ovpack --help | grep -q '^Usage: ovpack COMMAND' || fail "ovpack --help shows no usage"
page=\$(man -w ovpack) || fail "man -w ovpack found no page"
[ "\$page" = /usr/share/man/man1/ovpack.1.gz ] || fail "man -w ovpack gives \$page"
man ovpack 2>/dev/null | grep -q 'EXIT STATUS' || fail "man ovpack shows no EXIT STATUS section"
echo "ovpack --help and man -w ovpack: \$page"

for f in /usr/lib/orvex/ovlauncher-x86_64 /usr/lib/orvex/ovlauncher-i386 \
         /usr/lib/orvex/decompressors/x86_64/bzip2 /usr/lib/orvex/decompressors/x86_64/unzip \
         /usr/lib/orvex/decompressors/x86_64/zstd /usr/lib/orvex/decompressors/i386/bzip2 \
         /usr/lib/orvex/decompressors/i386/unzip /usr/lib/orvex/decompressors/i386/zstd \
         /usr/lib/orvex/uninstall/x86_64/uninstall /usr/lib/orvex/uninstall/i386/uninstall \
         /usr/include/orvex/installer/ServerInstaller.h /usr/include/orvex/console/ConsoleUI.h \
         /usr/lib/x86_64-linux-gnu/liborvex_installer.a \
         /usr/lib/x86_64-linux-gnu/cmake/OrvexInstaller/OrvexInstallerConfig.cmake \
         /usr/share/orvex/orvex-sample-x86_64.run /usr/share/orvex/orvex-sample-i386.run \
         /usr/share/orvex/sample-payload/Bin/setup \
         /usr/share/doc/orvex-installer-kit/README.md /usr/share/doc/orvex-installer-kit/copyright \
         /usr/share/doc/orvex-installer-kit/writing-an-installer.md \
         /usr/share/doc/orvex-installer-kit/examples/CMakeLists.txt \
         /usr/share/doc/orvex-installer-kit/examples/setup/SampleInstaller.cpp \
         /usr/share/orvex/toolchain-i386.cmake /usr/lib/i386-linux-gnu/liborvex_installer.a \
         /usr/lib/i386-linux-gnu/cmake/OrvexInstaller/OrvexInstallerConfig.cmake \
         /usr/share/doc/orvex-installer-kit-dev/copyright; do
  [ -e "\$f" ] || fail "the package installed no \$f"
done

# A small tree made into a package of each archive type by the installed
# ovpack from the installed template, with the tools the package depends on;
# its second stage ends with a status of its own.
mkdir -p /tmp/tree/Bin /tmp/run
printf '#!/bin/sh\necho "second stage: \$*"\nexit 42\n' >/tmp/tree/Bin/setup
chmod 755 /tmp/tree/Bin/setup
for tag in bz2 tgz tz zip zst; do
  pkg=/tmp/small-\$tag.run
  ovpack build --payload /tmp/tree --tag \$tag -o \$pkg || fail "ovpack build --tag \$tag failed"
  ovpack verify \$pkg >/dev/null || fail "ovpack verify refuses the \$tag package"
  ovpack list \$pkg | grep -q 'Bin/setup' || fail "ovpack list shows no Bin/setup in the \$tag package"
  out=\$(cd /tmp/run && \$pkg one two)
  status=\$?
  [ "\$status" -eq 42 ] || fail "the \$tag package ended with status \$status, not its second stage's 42: \$out"
  case "\$out" in *"second stage: one two"*) ;; *) fail "the \$tag package's second stage did not run: \$out" ;; esac
done
echo "ovpack build of a small tree: bz2, tgz, tz, zip and zst packages ran their second stage (status 42)"

# The sample package of the kit, silently, into /tmp/orvex-server.
printf 'MonitorPort=%d\nRTSPPort=%d\nHTTPPort=%d\nMMSPort=%d\nAdminPort=%d\n' \
  $base_port $((base_port + 1)) $((base_port + 2)) $((base_port + 3)) $((base_port + 4)) \
  >/tmp/answers.cfg
(cd /tmp/run && /usr/share/orvex/orvex-sample-x86_64.run -s 4838 -d /tmp/orvex-server \
   -cfg /tmp/answers.cfg) || fail "the sample package ended with status \$?"
[ -x /tmp/orvex-server/Bin/medserver ] || fail "the sample package installed no Bin/medserver"
if ldd /tmp/orvex-server/Bin/medserver | grep -q 'not found'; then
  fail "the sample server lacks libraries: \$(ldd /tmp/orvex-server/Bin/medserver | grep 'not found')"
fi
echo "the sample package installed the sample server; its libraries are all there"
ovpack build --payload /usr/share/orvex/sample-payload --tag bz2 -o /tmp/resample.run ||
  fail "ovpack build of /usr/share/orvex/sample-payload failed"
ovpack verify /tmp/resample.run >/dev/null || fail "ovpack verify refuses the repacked sample"
echo "the installed sample payload repacks with ovpack"
# The sample packages come signed by the key whose public half the kit
# installs: ovpack checks the record's signature, the .minisig lies beside.
for cpu in x86_64 i386; do
  pkg=/usr/share/orvex/orvex-sample-\$cpu.run
  ovpack verify --key /usr/share/orvex/orvex-sample-signing.pub \$pkg >/dev/null ||
    fail "ovpack verify --key refuses \$pkg (status \$?)"
  [ -s \$pkg.minisig ] || fail "the package installed no \$pkg.minisig"
done
echo "the installed sample packages are signed by the installed sample key"

# An outside project against the installed kit, with no prefix path.
cmake -S /tmp/kit/consumer -B /tmp/consumer-build >/tmp/consumer.log 2>&1 &&
  cmake --build /tmp/consumer-build >>/tmp/consumer.log 2>&1 ||
  { tail -n 30 /tmp/consumer.log; fail "example/consumer did not build against the installed kit"; }
found=\$(sed -n 's/^OrvexInstaller_DIR:PATH=//p' /tmp/consumer-build/CMakeCache.txt)
[ "\$found" = /usr/lib/x86_64-linux-gnu/cmake/OrvexInstaller ] ||
  fail "find_package found the kit in \$found"
mkdir -p /tmp/run/ovsetup
banner=\$(cd /tmp/run/ovsetup && /tmp/consumer-build/consumer_setup --version) ||
  fail "consumer_setup --version ended with status \$?"
case "\$banner" in *" Installer"*) ;; *) fail "no version banner from consumer_setup: \$banner" ;; esac
echo "example/consumer built through find_package(OrvexInstaller) from \$found"

# The shipped examples, both, against the installed kit as they stand.
cp -r /usr/share/doc/orvex-installer-kit/examples /tmp/examples
cmake -S /tmp/examples -B /tmp/examples-build >/tmp/examples.log 2>&1 &&
  cmake --build /tmp/examples-build >>/tmp/examples.log 2>&1 ||
  { tail -n 30 /tmp/examples.log; fail "the installed examples did not build against the installed kit"; }
[ -x /tmp/examples-build/setup ] && [ -x /tmp/examples-build/consumer/consumer_setup ] ||
  fail "the installed examples built no setup and consumer_setup"
echo "the installed examples build against the installed kit"

# 32-bit x86: example/consumer and a small installer that is none of the
# examples, each built with the kit's toolchain file and find_package alone,
# then packed for i386 with ovpack's defaults.
toolchain=/usr/share/orvex/toolchain-i386.cmake
[ -f "\$toolchain" ] || fail "the kit has no \$toolchain"
mkdir -p /tmp/kit/tiny
cat >/tmp/kit/tiny/CMakeLists.txt <<'TINY'
cmake_minimum_required(VERSION 3.20)
project(Tiny LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(OrvexInstaller CONFIG REQUIRED)
add_executable(tiny_setup tiny.cpp)
target_compile_options(tiny_setup PRIVATE -Wall -Wextra -Werror)
target_link_libraries(tiny_setup PRIVATE Orvex::framework)
TINY
cat >/tmp/kit/tiny/tiny.cpp <<'TINY'
// A product of its own on the kit: its name and help, two services (no
// Monitor) with their answer-file keys, its own config file name, the port
// rules applied to its services alone, and a wrapper that must not return.
#include <cstring>
#include <string>

#include "console/ConsoleUI.h"
#include "installer/ServerInstaller.h"
#include "installer/StagedInstall.h"

class TinyInstaller : public ServerInstaller {
 public:
  TinyInstaller() {
    SetProduct("Tiny Store", "1.0.3", "  StorePort={port}  PeerPort={port}\n");
    DeclareService("Store", 7400, "StorePort");
    DeclareService("Peer", kRandomPort, "PeerPort");
    SetConfigFileName("tiny.conf");
  }
  char* GetConfigFileText() override {
    std::string s = "Tiny=1\nStorePort=" + std::to_string(m_pPorts[0].nPort) +
                    "\nPeerPort=" + std::to_string(m_pPorts[1].nPort) + "\n";
    char* sz = new char[s.size() + 1];
    strcpy(sz, s.c_str());
    return sz;
  }
  [[noreturn]] void Fail(const char* szWhy) {
    m_pConsoleUI->ShowErrorMessage("tiny: %s\n", szWhy);
    Exit(1);
  }
  [[noreturn]] void Run(int argc, const char** argv) {
    Init();
    SetDefaults();
    ParseCmdLine(argc, argv);
    ResolveInstallPath();
    m_pConsoleUI->ShowMessage("tiny installer, %d-bit, %d services:",
                              static_cast<int>(8 * sizeof(void*)), m_nPorts);
    for (int i = 0; i < m_nPorts; ++i)
      m_pConsoleUI->ShowMessage(" %s %d", m_pPorts[i].szName, m_pPorts[i].nPort);
    m_pConsoleUI->ShowMessage("\n");
    if (CheckServicePorts() != 0) Fail("ports refused");
    StagedInstall install(this);
    install.SetCheckCommand({"/bin/grep", "-qx", "Tiny=1", "{config}"});
    if (install.Run() != 0) Fail("not installed");
    Exit(0);
  }
};

int main(int argc, char** argv) {
  TinyInstaller* p = new TinyInstaller();
  p->Run(argc, const_cast<const char**>(argv));
}
TINY
for project in consumer:consumer_setup tiny:tiny_setup; do
  name=\${project%%:*}
  program=\${project#*:}
  b=/tmp/build32-\$name
  cmake -S /tmp/kit/\$name -B \$b -DCMAKE_TOOLCHAIN_FILE=\$toolchain >/tmp/\$name-32.log 2>&1 &&
    cmake --build \$b >>/tmp/\$name-32.log 2>&1 ||
    { tail -n 30 /tmp/\$name-32.log; fail "\$name did not build for i386 against the installed kit"; }
  found=\$(sed -n 's/^OrvexInstaller_DIR:PATH=//p' \$b/CMakeCache.txt)
  [ "\$found" = /usr/lib/i386-linux-gnu/cmake/OrvexInstaller ] ||
    fail "find_package found the i386 kit for \$name in \$found"
  # The ELF class byte: 1 for 32-bit.
  [ "\$(od -An -tx1 -j4 -N1 \$b/\$program | tr -d ' ')" = 01 ] || fail "\$b/\$program is no 32-bit program"
  mkdir -p /tmp/tree32-\$name/Bin /tmp/tree32-\$name/data
  cp \$b/\$program /tmp/tree32-\$name/Bin/setup
  echo "\$name data" >/tmp/tree32-\$name/data/\$name.txt
  ovpack build --payload /tmp/tree32-\$name --arch i386 --tag bz2 -q -o /tmp/kit/\$name-i386.run ||
    fail "ovpack build --arch i386 of \$name failed"
  echo "\$name built for i386 through find_package(OrvexInstaller) from \$found and packed"
done

# The small installer for this machine too, packed with the installed ovpack.
cmake -S /tmp/kit/tiny -B /tmp/build-tiny >/tmp/tiny.log 2>&1 && cmake --build /tmp/build-tiny >>/tmp/tiny.log 2>&1 ||
  { tail -n 30 /tmp/tiny.log; fail "the small installer did not build against the installed kit"; }
mkdir -p /tmp/tree-tiny/Bin /tmp/tree-tiny/data
cp /tmp/build-tiny/tiny_setup /tmp/tree-tiny/Bin/setup
echo "tiny data" >/tmp/tree-tiny/data/tiny.txt
ovpack build --payload /tmp/tree-tiny --tag bz2 -q -o /tmp/kit/tiny-amd64.run ||
  fail "ovpack build of the small installer failed"
mkdir -p /tmp/run/ovsetup
banner=\$(cd /tmp/run/ovsetup && /tmp/build-tiny/tiny_setup --version)
case "\$banner" in *"Tiny Store (1.0.3) Installer"*) ;; *) fail "the small installer's banner: \$banner" ;; esac
echo "the small installer built through find_package(OrvexInstaller) and packed; it names its own product"
EOF
debroot_run "$root" /bin/bash /tmp/kit/check.sh
echo "the Debian package installs with apt in a minimal root and works there"

# --- The 32-bit packages on a minimal i386 root ------------------------------
root32=$(debroot_fresh i386)
mkdir -p "$root32/tmp/run"
cp "$root/tmp/kit/consumer-i386.run" "$root32/tmp/"
# It installs its payload, as root, into a directory of its own under /opt
# (the small installer's runs follow below).
for run in "consumer:--extra-port 12345:extra port 12345"; do
  name=${run%%:*}
  rest=${run#*:}
  command="$name-i386.run ${rest%%:*} -p 4838 -d /opt/$name"
  want=${rest#*:}
  status=0
  out=$(debroot_run "$root32" /bin/sh -c "cd /tmp/run && /tmp/$command" 2>&1) || status=$?
  if [ "$status" -ne 0 ]; then
    echo "test-deb: /tmp/$command ended with status $status on the i386 root: $out"
    exit 1
  fi
  case "$out" in
    *"$want"*) ;;
    *) echo "test-deb: /tmp/$command on the i386 root did not say \"$want\": $out"; exit 1 ;;
  esac
  if [ -e "$root32/tmp/run/ovsetup" ]; then
    echo "test-deb: /tmp/$command left /tmp/run/ovsetup on the i386 root"
    exit 1
  fi
  if [ ! -f "$root32/opt/$name/data/$name.txt" ] || [ -e "$root32/opt/$name/Bin/setup" ]; then
    echo "test-deb: /tmp/$command did not install its payload into /opt/$name: $out"
    exit 1
  fi
done
echo "the i386 package of example/consumer installs on a minimal i386 root"

# --- The small installer's own product and services on both machines ---------
# On a minimal root of each machine with nothing added: it installs with its
# two services and its own config file name, draws and checks those alone
# (an answer file's MonitorPort is not its key), and refuses a duplicate port
# and a destination without its value, installing nothing.
tiny_check() {  # <root> <package> <bits>
  local r=$1 pkg=$2 bits=$3 out status
  mkdir -p "$r/tmp/run"
  cp "$pkg" "$r/tmp/tiny.run"
  printf 'StorePort=%d\nPeerPort=%d\nMonitorPort=abc\n' "$base_port" $((base_port + 1)) \
    >"$r/tmp/ports.cfg"
  printf 'StorePort=%d\nPeerPort=%d\n' "$base_port" "$base_port" >"$r/tmp/dupe.cfg"
  status=0
  out=$(debroot_run "$r" /bin/sh -c "cd /tmp/run && /tmp/tiny.run -p 4838 -cfg /tmp/ports.cfg -d /opt/tiny" 2>&1) ||
    status=$?
  [ "$status" -eq 0 ] || { echo "test-deb: the $bits-bit small installer ended with $status: $out"; exit 1; }
  case "$out" in
    *"tiny installer, $bits-bit, 2 services: Store $base_port Peer $((base_port + 1))"*) ;;
    *) echo "test-deb: the $bits-bit small installer did not use its two services: $out"; exit 1 ;;
  esac
  case "$out" in
    *Monitor* | *RTSP* | *Admin*) echo "test-deb: the small installer speaks of a service it has not: $out"; exit 1 ;;
  esac
  if ! grep -qx "StorePort=$base_port" "$r/opt/tiny/tiny.conf" 2>/dev/null ||
    [ -e "$r/opt/tiny/medserver.cfg" ] || [ ! -f "$r/opt/tiny/data/tiny.txt" ] ||
    [ -e "$r/opt/tiny/Bin/setup" ]; then
    echo "test-deb: the $bits-bit small installer did not install its tree and tiny.conf: $out"
    exit 1
  fi
  if ! listening 7400; then
    # Its default ports: 7400 and one drawn from 10000 to 29999.
    out=$(debroot_run "$r" /bin/sh -c "cd /tmp/run && /tmp/tiny.run -s 4838 -d /opt/tiny-defaults" 2>&1) ||
      { echo "test-deb: the $bits-bit small installer failed on its default ports: $out"; exit 1; }
    grep -qx 'StorePort=7400' "$r/opt/tiny-defaults/tiny.conf" &&
      grep -Eqx 'PeerPort=[12][0-9]{4}' "$r/opt/tiny-defaults/tiny.conf" ||
      { echo "test-deb: the small installer's default ports: $(cat "$r/opt/tiny-defaults/tiny.conf")"; exit 1; }
  fi
  for bad in "-cfg /tmp/dupe.cfg -d /opt/tiny-dupe:already given to the Store service" \
             "-cfg /tmp/ports.cfg -d:-d has no value; nothing was installed"; do
    status=0
    out=$(debroot_run "$r" /bin/sh -c "cd /tmp/run && /tmp/tiny.run -s 4838 ${bad%%:*}" 2>&1) || status=$?
    case "$status:$out" in
      "1:"*"${bad#*:}"*) ;;
      *) echo "test-deb: the small installer with ${bad%%:*} ended with $status: $out"; exit 1 ;;
    esac
  done
  if [ -e "$r/opt/tiny-dupe" ] || [ -n "$(ls -A "$r/tmp/run")" ]; then
    echo "test-deb: a refused run of the small installer left files: $(ls -A "$r/tmp/run" "$r/opt")"
    exit 1
  fi
}
tiny_check "$root32" "$root/tmp/kit/tiny-i386.run" 32
root64=$(debroot_fresh amd64)
tiny_check "$root64" "$root/tmp/kit/tiny-amd64.run" 64
echo "the small installer's two services and tiny.conf: installed, drawn and checked on minimal amd64 and i386 roots"
