#!/usr/bin/env bash
# A real browser against the sample server: headless Chromium (Debian's
# chromium, driven by playwright-core from the npm registry, pinned in
# tests/example/browser/package-lock.json) logs in to the administration,
# encoder and monitor pages with its own HTTP Digest support, each as its
# user, and reloads each page. Every load must show the page, and each
# browser profile must have been challenged once only: the reloads send the
# login ahead on the nonce they got. Then one profile, as one administrator's
# browser, logs in to all three pages (one user in the three realms) and
# reloads each: every reload is one request, with no challenge, as each
# page's login stays with the page (its own directory, "/encoder/", to which
# a browser typing "/encoder" is sent). Where Chromium, Node.js or the npm
# registry is not at hand it says so in a "SKIP:" line and ends with status 77.
set -euo pipefail
cd "$(dirname "$0")/.."

chromium=$(command -v chromium || true)
if [ -z "$chromium" ]; then
  echo "SKIP: no chromium on PATH (scripts/deps.sh installs Debian's package chromium)"
  exit 77
fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "SKIP: Node.js and npm are needed to drive Chromium"
  exit 77
fi

if [ ! -f build/release/CMakeCache.txt ]; then
  cmake --preset release >/dev/null
fi
cmake --build --preset release -j "${ORVEX_JOBS:-$(nproc)}" --target medserver >/dev/null
medserver=build/release/example/bin/medserver

# playwright-core as the lock file pins it, installed once into build/.
modules=build/browser-test
if ! cmp -s tests/example/browser/package-lock.json "$modules/package-lock.json" ||
  [ ! -d "$modules/node_modules/playwright-core" ]; then
  rm -rf "$modules"
  mkdir -p "$modules"
  cp tests/example/browser/package.json tests/example/browser/package-lock.json "$modules/"
  if ! (cd "$modules" && npm ci --no-audit --no-fund >npm.log 2>&1); then
    echo "SKIP: npm ci of playwright-core failed (see $modules/npm.log)"
    tail -n 5 "$modules/npm.log"
    rm -f "$modules/package-lock.json"
    exit 77
  fi
fi

tmp=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# Entries as the installer writes them: the digest of user:realm:password.
entry() { printf '%s;*;1\n' "$(printf '%s' "$1" | md5sum | cut -c1-32)"; }

# serve DIR ENCODER_USER MONITOR_USER: starts medserver on DIR/medserver.cfg
# (the administration page's user is admin) on a free port, in $port.
serve() {
  local dir=$1 started=
  for attempt in 1 2 3; do
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cat >"$dir/medserver.cfg" <<CFG
ServerName=Larkspur
BindAddress=127.0.0.1
AdminPort=$port
AdminRealm=Larkspur.AdminRealm
AdminUserID=admin
EncoderRealm=Larkspur.EncoderRealm
EncoderUserID=$2
MonitorRealm=Larkspur.MonitorRealm
MonitorUserID=$3
CFG
    "$medserver" --verbose "$dir/medserver.cfg" 2>"$dir/server.log" &
    server_pid=$!
    for _ in $(seq 100); do
      if grep -q "listening on 127.0.0.1:$port" "$dir/server.log"; then started=yes; break; fi
      if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
      sleep 0.1
    done
    [ -n "$started" ] && return 0
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  done
  echo "medserver did not start:"
  cat "$dir/server.log"
  exit 1
}

# browse DIR LOGINS [ONE_PROFILE]: Chromium against the running server.
browse() {
  local status=0
  MEDSERVER_LOGINS=$2 MEDSERVER_ONE_PROFILE=${3:-0} \
    CHROMIUM="$chromium" NODE_PATH="$PWD/$modules/node_modules" \
    timeout 120 node tests/example/browser/login.cjs "http://127.0.0.1:$port" || status=$?
  kill "$server_pid"
  wait "$server_pid" || true
  server_pid=
  if [ "$status" -eq 77 ]; then exit 77; fi
  if [ "$status" -ne 0 ]; then
    echo "the browser did not get every page; the server's log:"
    cat "$1/server.log"
    exit 1
  fi
}

# check DIR PATH USER LOADS CHALLENGES: the log shows the page at PATH served
# to USER LOADS times and challenged CHALLENGES times.
check() {
  local loads challenges
  loads=$(grep -c "medserver: GET $2 200 $3\$" "$1/server.log" || true)
  challenges=$(grep -c "medserver: GET $2 401\$" "$1/server.log" || true)
  if [ "$loads" -ne "$4" ] || [ "$challenges" -ne "$5" ]; then
    echo "$2: $loads loads and $challenges challenges logged, expected $4 and $5:"
    cat "$1/server.log"
    exit 1
  fi
}

# Each page as its own user, in a profile of its own.
apart=$tmp/apart
mkdir -p "$apart/adm_b_db/users" "$apart/enc_b_db/users" "$apart/mon_b_db/users"
entry "admin:Larkspur.AdminRealm:Adm1n-pw" >"$apart/adm_b_db/users/admin"
entry "enc:Larkspur.EncoderRealm:enc pw" >"$apart/enc_b_db/users/enc"
entry "monitor:Larkspur.MonitorRealm:mon;pw" >"$apart/mon_b_db/users/monitor"
serve "$apart" enc monitor
browse "$apart" $'/ admin Adm1n-pw\n/encoder enc enc pw\n/monitor monitor mon;pw'
check "$apart" / admin 3 1
check "$apart" /encoder/ enc 3 1
check "$apart" /monitor/ monitor 3 1
if grep -q " 401 [a-z]" "$apart/server.log"; then
  echo "a login of the browser was refused:"
  cat "$apart/server.log"
  exit 1
fi

# One administrator's browser, one user in the three realms: after the first
# load of each page, no challenge at all.
one=$tmp/one
mkdir -p "$one/adm_b_db/users" "$one/enc_b_db/users" "$one/mon_b_db/users"
entry "admin:Larkspur.AdminRealm:Adm1n-pw" >"$one/adm_b_db/users/admin"
entry "admin:Larkspur.EncoderRealm:Adm1n-pw" >"$one/enc_b_db/users/admin"
entry "admin:Larkspur.MonitorRealm:Adm1n-pw" >"$one/mon_b_db/users/admin"
serve "$one" admin admin
browse "$one" $'/ admin Adm1n-pw\n/encoder admin Adm1n-pw\n/monitor admin Adm1n-pw' 1
check "$one" / admin 3 1
check "$one" /encoder/ admin 3 1
check "$one" /monitor/ admin 3 1
echo "browser logins: all three pages shown three times each, one challenge each, also in one profile"
