#!/usr/bin/env bash
# The sample packages on real target systems: for each package, a fresh copy
# of a minimal Debian root of its architecture (debootstrap --variant=minbase,
# nothing added), in which it is installed silently with an answer file,
# checked with "medserver --check", started, logged in to with curl --digest
# from outside (200 with the right password, 401 with a wrong one), stopped,
# reinstalled right away and logged in to again, verified by the installed
# "uninstall --verify" (0, then 1 naming a file changed), and uninstalled with
# the server running ("uninstall --yes" stops it first, keeps the data and
# the changed file). Then the sample tree of each
# architecture packed anew by ovpack with nothing but --arch, as bz2, zip and
# zst packages (each with the kit's decompressor image of that architecture),
# is installed silently in a fresh root of its architecture, checked and
# purged ("uninstall --purge --yes" leaves no /opt/orvex), and the zst one
# also installed, verified and purged by the user nobody in a directory of
# theirs. Then
# the launcher's hand-over to a Bin/setup.py second stage in a fresh amd64
# root with python3-minimal (and what it needs) installed and no "python" at
# all: it must run with python3. Needs root and debootstrap (and the Debian
# mirror for python3-minimal); where they are missing it says "SKIP: ..." and
# ends with status 77, which scripts/test.sh counts as skipped. Every process
# started in a root is ended and every mount undone when the script ends,
# also after a failed step.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/debian-root.sh

if ! debroot_check; then
  rm -f "$debroot_registry"
  exit 77
fi
trap debroot_cleanup EXIT

# The packages of both machines: the release build with the i386 one's.
source scripts/builds.sh
build_release || exit 1

source scripts/checks.sh

# A port from 20000 to 29999 that nothing on this machine listens on and
# that no earlier call gave out; the ports given out are kept in a file,
# since each call runs in a subshell of its own ($(free_port)).
ports_taken=$(mktemp)
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 10000))
    grep -qx "$p" "$ports_taken" && continue
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p" >>"$ports_taken"
      echo "$p"
      return 0
    fi
  done
  return 1
}

# The HTTP status of a Digest login to the administration page.
login() {
  curl -s --noproxy '*' --max-time 10 --digest -u "$1:$2" -o /dev/null -w '%{http_code}' \
    "http://127.0.0.1:$admin_port/"
}

# Starts the installed server inside the root (in the background) and waits
# for it to listen; the shell in front keeps the server from being the
# namespace's first process, which ignores a plain SIGTERM.
# With "keep", the shell stays once the server has ended (until stop_server),
# so that the namespace outlives it: a process that joined it (the
# uninstaller, which stops the server) is not killed with it.
start_server() {
  local log=$1 then=""
  [ "${2:-}" = keep ] && then="; exec sleep 600"
  debroot_run "$root" /bin/sh -c "/opt/orvex/Bin/medserver & wait \$!$then" >"$log" 2>&1 &
  server_job=$!
  for _ in $(seq 1 100); do
    grep -q "listening on" "$log" && return 0
    kill -0 "$server_job" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}

# The host's process id of the server running inside the root, or nothing.
server_pid() {
  local p target
  for p in /proc/[0-9]*; do
    target=$(readlink "$p/root" 2>/dev/null) || continue
    [ "$target" = "$root" ] || continue
    [ "$(cat "$p/comm" 2>/dev/null)" = medserver ] && echo "${p#/proc/}" && return 0
  done
  return 1
}

# Runs a command inside the root in the running server's namespaces (its
# stop command must see it).
run_beside_server() {
  local spid; spid=$(server_pid) || return 125
  nsenter --target "$spid" --pid --mount --root --wd=/ /usr/bin/env -i \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb "$@"
}

# uninstall --verify, an edited file named, then uninstall --yes with the
# server running: it is stopped, the data and the edited file stay.
test_uninstall() {
  local out status
  out=$(debroot_run "$root" /opt/orvex/uninstall --verify 2>&1)
  status=$?
  if [ "$status" -eq 0 ]; then pass "$cpu: ${out##*$'\n'}"; else fail "$cpu: --verify ($status): $out"; fi
  echo "/* the administrator's */" >>"$root/opt/orvex/Lib/admin.css"
  out=$(debroot_run "$root" /opt/orvex/uninstall --verify 2>&1)
  status=$?
  case "$status:$out" in
    1:*"changed: Lib/admin.css (contents differ)"*) pass "$cpu: --verify names the edited file" ;;
    *) fail "$cpu: --verify of an edited file ended with $status: $out" ;;
  esac
  out=$(run_beside_server /opt/orvex/uninstall --yes 2>&1)
  status=$?
  if server_pid >/dev/null; then
    fail "$cpu: the uninstall left the server running: $out"
  else
    pass "$cpu: the uninstall stopped the server"
  fi
  kill "$server_job" 2>/dev/null
  wait "$server_job" 2>/dev/null
  if [ "$status" -eq 0 ] && [ ! -e "$root/opt/orvex/Bin" ] && [ ! -e "$root/opt/orvex/uninstall" ] &&
    [ -f "$root/opt/orvex/Lib/admin.css" ] && [ -d "$root/opt/orvex/adm_b_db/users" ] &&
    [[ "$out" == *"Warning: kept /opt/orvex/Lib/admin.css"* ]]; then
    pass "$cpu: uninstall --yes kept the data and the edited file"
  else
    fail "$cpu: uninstall --yes ended with $status: $out; left: $(cd "$root/opt/orvex" && ls -A)"
  fi
}

# uninstall --purge --yes of a fresh install leaves no /opt/orvex.
test_purge() {
  local out status
  out=$(debroot_run "$root" /opt/orvex/uninstall --purge --yes 2>&1)
  status=$?
  if [ "$status" -eq 0 ] && [ ! -e "$root/opt/orvex" ]; then
    pass "$cpu: uninstall --purge --yes left no /opt/orvex"
  else
    fail "$cpu: uninstall --purge --yes ended with $status: $out"
  fi
}

# The user nobody installs into a directory of theirs, verifies and purges.
test_user_uninstall() {
  local out status
  mkdir -p "$root/tmp/nobody"
  cp "$root/tmp/orvex-sample.run" "$root/tmp/nobody/" && chown -R 65534:65534 "$root/tmp/nobody"
  printf 'MonitorPort=%s\nRTSPPort=%s\nHTTPPort=%s\nAdminPort=%s\nMMSPort=%s\nAdminPassword=user-%s\n' \
    "$(free_port)" "$(free_port)" "$(free_port)" "$(free_port)" "$(free_port)" "$RANDOM" \
    >"$root/tmp/nobody/a.cfg"
  chown 65534:65534 "$root/tmp/nobody/a.cfg"
  out=$(debroot_run "$root" setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c \
    'cd /tmp/nobody && HOME=/tmp/nobody ./orvex-sample.run -s 4838 -d /tmp/nobody/orvex -cfg /tmp/nobody/a.cfg &&
     /tmp/nobody/orvex/uninstall --verify && /tmp/nobody/orvex/uninstall --purge --yes' 2>&1)
  status=$?
  if [ "$status" -eq 0 ] && [ ! -e "$root/tmp/nobody/orvex" ]; then
    pass "$cpu: the user nobody installed, verified and purged"
  else
    fail "$cpu: nobody's install, verify and purge ended with $status: $out"
  fi
}

# SIGTERM to the server inside the root; waits until its namespace has ended.
stop_server() {
  local p target
  for p in /proc/[0-9]*; do
    target=$(readlink "$p/root" 2>/dev/null) || continue
    [ "$target" = "$root" ] || continue
    [ "$(cat "$p/comm" 2>/dev/null)" = medserver ] && kill -TERM "${p#/proc/}" 2>/dev/null
  done
  for _ in $(seq 1 100); do
    kill -0 "$server_job" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$server_job" 2>/dev/null; then
    kill -KILL "$server_job" 2>/dev/null
    wait "$server_job" 2>/dev/null
    return 1
  fi
  wait "$server_job" 2>/dev/null
  return 0
}

# Every ELF file below $1 is of the machine that $2 names ("Intel 80386" or
# "x86-64"); prints the ones that are not.
foreign_elf_files() {
  local f
  find "$1" -type f -print0 | while IFS= read -r -d '' f; do
    case "$(file -b "$f")" in
      ELF*"$2"*) ;;
      ELF*) echo "$f: $(file -b "$f")" ;;
    esac
  done
}

# A silent install in the root with the answer file $1 (a path inside it);
# it must succeed and say nothing, except what the unpack commands print
# when $3 is "unzip-talks" (unzip lists what it unpacks, silent run or not).
install_silently() {
  local out status
  out=$(debroot_run "$root" /bin/sh -c \
    "cd /tmp && ./orvex-sample.run -s 4838 -d /opt/orvex -cfg $1" 2>&1)
  status=$?
  [ "${3:-}" = unzip-talks ] && out=$(printf '%s\n' "$out" | grep -Ev '^(Archive:|  +[a-z]+: )')
  if [ "$status" -eq 0 ] && [ -z "$out" ]; then
    pass "$cpu: $2"
    return 0
  fi
  fail "$cpu: $2 ended with $status: $out"
  return 1
}

# The package's own options, with nothing of the kit in the root ($root,
# the package at /tmp/orvex-sample.run there); none of them leaves anything
# in /tmp or starts the second stage.
test_package_options() {
  local out status
  local before; before=$(ls -A "$root/tmp")
  out=$(debroot_run "$root" /bin/sh -c 'cd /tmp && ./orvex-sample.run --package-check' 2>&1)
  status=$?
  if [ "$status" -eq 0 ] && [ "$out" = "./orvex-sample.run: intact" ]; then
    pass "$cpu: --package-check"
  else
    fail "$cpu: --package-check ended with $status: $out"
  fi
  out=$(debroot_run "$root" /bin/sh -c 'cd /tmp && ./orvex-sample.run --package-info' 2>&1)
  status=$?
  case "$status:$out" in
    0:*"Record version:        3"*) pass "$cpu: --package-info" ;;
    *) fail "$cpu: --package-info ended with $status: $out" ;;
  esac
  out=$(debroot_run "$root" /bin/sh -c 'cd /tmp && ./orvex-sample.run --package-list' 2>&1)
  status=$?
  if [ "$status" -eq 0 ] && printf '%s\n' "$out" | grep -qx 'Bin/setup'; then
    pass "$cpu: --package-list"
  else
    fail "$cpu: --package-list ended with $status: $out"
  fi
  out=$(debroot_run "$root" /bin/sh -c 'cd /tmp && ./orvex-sample.run --package-extract /tmp/x' 2>&1)
  status=$?
  if [ "$status" -eq 0 ] && [ -f "$root/tmp/x/Bin/setup" ] && [ ! -e "$root/tmp/x/stage2.txt" ]; then
    pass "$cpu: --package-extract"
  else
    fail "$cpu: --package-extract ended with $status: $out"
  fi
  rm -rf "$root/tmp/x"
  [ "$(ls -A "$root/tmp")" = "$before" ] || fail "$cpu: the package's options left $(ls -A "$root/tmp")"
}

# test_package_options_only CPU PACKAGE: the package's own options alone, in
# a fresh root of the package's machine.
test_package_options_only() {
  local cpu=$1 arch=amd64
  [ "$cpu" = i386 ] && arch=i386
  echo "=== $(basename "$2")'s own options on a minimal Debian $arch root"
  root=$(debroot_fresh "$arch") || { fail "$cpu: no minimal $arch root"; return; }
  cp "$2" "$root/tmp/orvex-sample.run" && chmod 0755 "$root/tmp/orvex-sample.run"
  test_package_options
}

# test_package CPU PACKAGE [install-only]
test_package() {
  local cpu=$1 pkg=$2 mode=${3:-full} arch machine out status pw gen wrong
  case "$cpu" in
    i386) arch=i386 machine="Intel 80386" ;;
    x86_64) arch=amd64 machine="x86-64" ;;
    *) fail "$cpu: no Debian architecture for it"; return ;;
  esac
  echo "=== $(basename "$pkg") on a minimal Debian $arch root"
  root=$(debroot_fresh "$arch") || { fail "$cpu: no minimal $arch root"; return; }
  local work; work=$(dirname "$root")
  cp "$pkg" "$root/tmp/orvex-sample.run" && chmod 0755 "$root/tmp/orvex-sample.run"

  admin_port=$(free_port) || { fail "$cpu: no free port"; return; }
  local ports="MonitorPort=$(free_port)
RTSPPort=$(free_port)
HTTPPort=$(free_port)
AdminPort=$admin_port
MMSPort=$(free_port)"
  pw="first-$RANDOM-pw"
  printf '%s\nAdminPassword=%s\n' "$ports" "$pw" >"$root/tmp/answers.cfg"
  printf '%s\n' "$ports" >"$root/tmp/answers-again.cfg"

  local talks=""
  [ "$(build/release/bin/ovpack info "$pkg" | sed -n 's/^Tag: *//p')" = zip ] && talks=unzip-talks
  install_silently /tmp/answers.cfg "silent install" "$talks" || return

  test_package_options

  local foreign; foreign=$(foreign_elf_files "$root/opt/orvex" "$machine")
  if [ -z "$foreign" ]; then pass "$cpu: every ELF file is $machine"; else fail "$cpu: $foreign"; fi

  out=$(debroot_run "$root" /opt/orvex/Bin/medserver --check 2>&1)
  status=$?
  if [ "$status" -eq 0 ]; then pass "$cpu: $out"; else fail "$cpu: --check ($status): $out"; fi
  if [ "$mode" != full ]; then
    test_purge
    [ "$mode" = user-too ] && test_user_uninstall
    return
  fi

  # The same installation with the library removed from the payload: on a
  # system without it the server cannot start, so the installer must refuse
  # and leave the working installation as it is.
  mkdir -p "$root/tmp/broken"
  if build/release/bin/ovpack extract "$pkg" "$root/tmp/broken/ovsetup" >/dev/null &&
    rm "$root/tmp/broken/ovsetup/Lib/libmicrohttpd.so.12"; then
    out=$(debroot_run "$root" /bin/sh -c \
      'cd /tmp/broken/ovsetup && ./Bin/setup -s 4838 -d /opt/orvex -cfg /tmp/answers-again.cfg' 2>&1)
    status=$?
    case "$status:$out" in
      0:* | *"is installed"*) fail "$cpu: a payload without its library was installed: $out" ;;
      *libmicrohttpd.so.12*"not be usable"*) pass "$cpu: a payload without its library is refused" ;;
      *) fail "$cpu: a payload without its library ended with $status: $out" ;;
    esac
    out=$(debroot_run "$root" /opt/orvex/Bin/medserver --check 2>&1) ||
      fail "$cpu: the refused install changed the working one: $out"
  else
    fail "$cpu: cannot unpack $pkg"
  fi

  if start_server "$work/server1.log"; then
    pass "$cpu: server started in the root"
  else
    fail "$cpu: the server did not start: $(cat "$work/server1.log")"
    stop_server
    return
  fi
  out=$(login admin "$pw")
  [ "$out" = 200 ] && pass "$cpu: login 200" || fail "$cpu: login with the password got '$out'"
  out=$(login admin "$pw-wrong")
  [ "$out" = 401 ] && pass "$cpu: wrong password 401" || fail "$cpu: wrong password got '$out'"
  if stop_server; then pass "$cpu: server stopped"; else fail "$cpu: server did not stop on SIGTERM"; fi

  # At once, with the port maybe still held by closed connections; the
  # passwords are generated this time.
  install_silently /tmp/answers-again.cfg "reinstall right after the stop" || return
  gen=$(sed -n 's/^AdminPassword=//p' "$root/opt/orvex/generated-passwords.txt")
  [ -d "$root/opt/orvex/Bin.old" ] && pass "$cpu: Bin.old kept" || fail "$cpu: no Bin.old"
  if start_server "$work/server2.log" keep; then
    pass "$cpu: reinstalled server started"
  else
    fail "$cpu: the reinstalled server did not start: $(cat "$work/server2.log")"
    stop_server
    return
  fi
  out=$(login admin "$gen")
  [ "$out" = 200 ] && pass "$cpu: login 200 with the generated password" ||
    fail "$cpu: login with the generated password got '$out'"
  out=$(login admin "$pw")
  [ "$out" = 401 ] && pass "$cpu: the earlier password 401" ||
    fail "$cpu: the earlier password got '$out'"
  test_uninstall
}

# A package whose second stage is Bin/setup.py, on a system with python3
# alone: the launcher runs it with python3, with its arguments.
test_python_handover() {
  local out status work expected
  echo "=== a Bin/setup.py package on a minimal Debian amd64 root with python3-minimal"
  root=$(debroot_fresh amd64) || { fail "no minimal amd64 root"; return; }
  if ! out=$(debroot_run "$root" /bin/sh -c 'apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        python3-minimal' 2>&1); then
    fail "cannot install python3-minimal in the root: $out"
    return
  fi
  if debroot_run "$root" /bin/sh -c 'command -v python' >/dev/null; then
    fail "the root has a python besides python3"
  fi
  work=$(dirname "$root")
  mkdir -p "$work/tree/Bin"
  printf '%s\n' 'import os, sys' 'print("SETUP.PY", os.getcwd(), sys.argv[1:])' \
    >"$work/tree/Bin/setup.py"
  if ! out=$(build/release/bin/ovpack build --payload "$work/tree" --tag tgz \
    -o "$root/tmp/setup-py.run" 2>&1); then
    fail "ovpack build of the Bin/setup.py package: $out"
    return
  fi
  out=$(debroot_run "$root" /bin/sh -c "cd /tmp && ./setup-py.run -s 4838 'a b'" 2>&1)
  status=$?
  expected="SETUP.PY /tmp/ovsetup ['-s', '4838', 'a b']"
  if [ "$status" -eq 0 ] && [ "$out" = "$expected" ]; then
    pass "python3 runs Bin/setup.py with the arguments"
  else
    fail "the Bin/setup.py package ended with $status: $out"
  fi
}

packages=()
for cpu in x86_64 i386; do
  pkg=build/release/example/orvex-sample-$cpu.run
  if [ -f "$pkg" ]; then
    packages+=("$cpu=$pkg")
  else
    echo "SKIP: $pkg was not built"
  fi
done
[ ${#packages[@]} -gt 0 ] || { echo "no sample package was built"; exit 1; }

for item in "${packages[@]}"; do
  test_package "${item%%=*}" "$PWD/${item#*=}"
done
test_python_handover

repack=$(mktemp -d)
for cpu in x86_64 i386; do
  tree=build/release/example/sample-tree-$cpu
  [ -d "$tree" ] || continue
  for tag in bz2 zip zst tgz tz; do
    pkg=$repack/orvex-sample-$cpu-$tag.run
    if ! out=$(build/release/bin/ovpack build --payload "$tree" --arch "$cpu" --tag "$tag" -q \
      -o "$pkg" 2>&1); then
      fail "$cpu: ovpack build --arch $cpu --tag $tag: $out"
      continue
    fi
    case "$tag" in
      tgz | tz) test_package_options_only "$cpu" "$pkg" ;;
      zst) test_package "$cpu" "$pkg" user-too ;;
      *) test_package "$cpu" "$pkg" install-only ;;
    esac
  done
done
rm -rf "$repack" "$ports_taken"

echo
checks_end target
