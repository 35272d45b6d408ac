#!/usr/bin/env bash
# A real browser against the sample server: headless Chromium (Debian's
# chromium, driven by playwright-core from the npm registry, pinned in
# tests/example/browser/package-lock.json) logs in to the administration,
# encoder and monitor pages with its own HTTP Digest support, each as its
# user, and reloads each page. Every load must show the page, and each
# browser profile must have been challenged once only: the reloads send the
# login ahead on the nonce they got. Where Chromium, Node.js or the npm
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
cmake --build --preset release -j "$(nproc)" --target medserver >/dev/null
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

mkdir -p "$tmp/adm_b_db/users" "$tmp/enc_b_db/users" "$tmp/mon_b_db/users"
# Entries as the installer writes them: the digest of user:realm:password.
entry() { printf '%s;*;1\n' "$(printf '%s' "$1" | md5sum | cut -c1-32)"; }
entry "admin:Larkspur.AdminRealm:Adm1n-pw" >"$tmp/adm_b_db/users/admin"
entry "enc:Larkspur.EncoderRealm:enc pw" >"$tmp/enc_b_db/users/enc"
entry "monitor:Larkspur.MonitorRealm:mon;pw" >"$tmp/mon_b_db/users/monitor"

started=
for attempt in 1 2 3; do
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$tmp/medserver.cfg" <<CFG
ServerName=Larkspur
BindAddress=127.0.0.1
AdminPort=$port
AdminRealm=Larkspur.AdminRealm
AdminUserID=admin
EncoderRealm=Larkspur.EncoderRealm
EncoderUserID=enc
MonitorRealm=Larkspur.MonitorRealm
CFG
  "$medserver" --verbose "$tmp/medserver.cfg" 2>"$tmp/server.log" &
  server_pid=$!
  for _ in $(seq 100); do
    if grep -q "listening on 127.0.0.1:$port" "$tmp/server.log"; then started=yes; break; fi
    if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  [ -n "$started" ] && break
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
done
if [ -z "$started" ]; then
  echo "medserver did not start:"
  cat "$tmp/server.log"
  exit 1
fi

status=0
MEDSERVER_LOGINS=$'/ admin Adm1n-pw\n/encoder enc enc pw\n/monitor monitor mon;pw' \
  CHROMIUM="$chromium" NODE_PATH="$PWD/$modules/node_modules" \
  timeout 120 node tests/example/browser/login.cjs "http://127.0.0.1:$port" || status=$?
kill "$server_pid"
wait "$server_pid" || true
server_pid=
if [ "$status" -eq 77 ]; then exit 77; fi
if [ "$status" -ne 0 ]; then
  echo "the browser did not get every page; the server's log:"
  cat "$tmp/server.log"
  exit 1
fi

for page in "/ 200 admin" "/encoder 200 enc" "/monitor 200 monitor"; do
  path=${page%% *}
  loads=$(grep -c "medserver: GET $page\$" "$tmp/server.log" || true)
  challenges=$(grep -c "medserver: GET $path 401\$" "$tmp/server.log" || true)
  if [ "$loads" -ne 3 ] || [ "$challenges" -ne 1 ]; then
    echo "$path: $loads loads and $challenges challenges logged, expected 3 and 1:"
    cat "$tmp/server.log"
    exit 1
  fi
done
if grep -q " 401 [a-z]" "$tmp/server.log"; then
  echo "a login of the browser was refused:"
  cat "$tmp/server.log"
  exit 1
fi
echo "browser logins: all three pages shown three times each, one challenge each"
