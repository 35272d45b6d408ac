#!/usr/bin/env bash
# Builds the kit and runs the sample installer package, as a user would.
#
# Installs the Debian packages the build needs (scripts/deps.sh), builds the
# release preset, and runs the sample package for this machine in ./scratch:
#   - on a terminal, interactively: answer its questions (the install
#     directory offered is ./scratch/orvex-server);
#   - otherwise silently, the licence accepted with "4838", into
#     ./scratch/orvex-server.
# Then it starts the installed server in the background, prints how to log
# in, and stops the server again: on a terminal when Enter is pressed,
# otherwise right after a test login with curl.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

case "$(uname -m)" in
  x86_64) cpu=x86_64 ;;
  *) cpu=i386 ;;
esac
package=$root/build/release/example/orvex-sample-$cpu.run
if [ ! -x "$package" ]; then
  echo "sample.sh: the build made no sample package $package" >&2
  exit 1
fi

scratch=$root/scratch
inst=$scratch/orvex-server
mkdir -p "$scratch"
cd "$scratch"

echo
if [ -t 0 ] && [ -t 1 ]; then
  echo "=== Running the sample installer package (interactive)"
  "$package" -d "$inst"
else
  # A silent install refuses a port that is taken, so the answer file moves
  # any default port that some program here already uses to a free one.
  answers=$scratch/answers.cfg
  python3 - >"$answers" <<'PY'
import errno, socket
defaults = [("MonitorPort", 9090), ("RTSPPort", 554), ("HTTPPort", 80), ("MMSPort", 1755)]
def taken(port):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        return False
    except OSError as e:
        if e.errno == errno.EADDRINUSE:
            return True
        return s.connect_ex(("127.0.0.1", port)) == 0
    finally:
        s.close()
for key, port in defaults:
    if taken(port):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        print("%s=%d" % (key, s.getsockname()[1]))
        s.close()
PY
  echo "=== Running the sample installer package silently into $inst"
  "$package" -s 4838 -d "$inst" -cfg "$answers"
fi

if [ ! -x "$inst/Bin/medserver" ]; then
  echo "The server was not installed in $inst (another directory chosen?)."
  echo "Start it yourself with <install directory>/Bin/medserver."
  exit 0
fi

cfg_value() { sed -n "s/^$1=//p" "$inst/medserver.cfg" | head -n 1; }
port=$(cfg_value AdminPort)
user=$(cfg_value AdminUserID)
log=$scratch/medserver.log

"$inst/Bin/medserver" 2>"$log" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 1 50); do
  grep -q "listening on" "$log" 2>/dev/null && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "listening on" "$log" 2>/dev/null; then
  echo "The server did not start:"
  cat "$log"
  exit 1
fi

passwords=$inst/generated-passwords.txt
echo
echo "=== The sample server runs (pid $server; its log: $log)"
echo "Log in at:  http://127.0.0.1:$port/"
echo "User:       $user"
if [ -f "$passwords" ] && grep -q '^AdminPassword=' "$passwords"; then
  echo "Password:   the AdminPassword line of $passwords (readable only by you)"
  echo "With curl:  curl --digest -u \"$user:\$(sed -n 's/^AdminPassword=//p' $passwords)\" http://127.0.0.1:$port/"
else
  echo "Password:   the one you gave the installer"
  echo "With curl:  curl --digest -u $user http://127.0.0.1:$port/"
fi

echo
if [ -t 0 ] && [ -t 1 ]; then
  read -r -p "Press Enter to stop the server. " _ || true
else
  pw=$(sed -n 's/^AdminPassword=//p' "$passwords" 2>/dev/null || true)
  code=$(curl -s --noproxy '*' --digest -u "$user:$pw" -o /dev/null -w '%{http_code}' \
           "http://127.0.0.1:$port/" || true)
  echo "Test login with the generated password: HTTP $code"
  echo "Stopping the server (run $inst/Bin/medserver to start it again)."
  [ "$code" = 200 ]
fi
