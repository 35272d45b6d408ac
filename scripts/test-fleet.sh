#!/usr/bin/env bash
# The kit's Ansible collection driving many machines: six fresh minimal Debian
# roots, three amd64 and three i386, each with python3 as a real host has
# (cached once as the root variant "python3"), are the hosts of an inventory
# reached through the community.general.chroot connection. The collection's
# own playbooks/site.yml runs the module orvex.installer.package on them with
# the sample package of each host's machine and an answer file per host, and
# the test checks, from the playbook's JSON report and from the roots:
#   - the first run changes every host and installs with the host's ports,
#     which come back as facts;
#   - a second run changes none;
#   - --check --diff with a second package version says every host would
#     change and changes nothing;
#   - a package that does not verify with trusted_key fails every host and
#     changes nothing;
#   - the second version upgrades every host;
#   - a host whose install fails (its install directory cannot be made) is
#     reported failed with the installer's message while the others succeed;
#   - state=absent with --check removes nothing; state=absent removes the
#     installations through their uninstaller,
#     and fails the host whose installation has none, saying so; a second
#     state=absent changes nothing;
#   - after every run no package copy, answer file or work directory is left
#     on any host.
# Needs root, debootstrap and Ansible with community.general (Debian's
# "ansible"); without them it says "SKIP: ..." and ends with status 77.
set -uo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
source scripts/debian-root.sh

if ! command -v ansible-playbook >/dev/null 2>&1 ||
  ! ansible-doc -t connection community.general.chroot >/dev/null 2>&1; then
  echo "SKIP: Ansible with community.general is not installed (apt-get install ansible)"
  exit 77
fi
if ! debroot_check; then
  rm -f "$debroot_registry"
  exit 77
fi
tmp=$(mktemp -d)
cleanup() {
  debroot_cleanup
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The packages of both machines: the release build with the i386 one's.
source scripts/builds.sh
build_i386_programs >"$tmp/build.log" 2>&1 && cmake --preset release >>"$tmp/build.log" 2>&1 &&
  cmake --build --preset release -j "${ORVEX_JOBS:-$(nproc)}" >>"$tmp/build.log" 2>&1 || {
  tail -n 30 "$tmp/build.log"
  exit 1
}

source scripts/checks.sh

# --- The controller: ovpack, the packages, the collection ---------------------
ovpack=$repo/build/release/bin/ovpack
mkdir -p "$tmp/bin" "$tmp/packages" "$tmp/answers"
ln -s "$ovpack" "$tmp/bin/ovpack"
export PATH=$tmp/bin:$PATH
key=$repo/build/release/example/orvex-sample-signing.pub
declare -A v1 v2
for cpu in x86_64 i386; do
  v1[$cpu]=$repo/build/release/example/orvex-sample-$cpu.run
  [ -f "${v1[$cpu]}" ] || { echo "test-fleet: ${v1[$cpu]} was not built"; exit 1; }
  # The second version: the same tree with one more file, unsigned.
  cp -a "build/release/example/sample-tree-$cpu" "$tmp/tree-$cpu"
  echo "second release" >"$tmp/tree-$cpu/RELEASE-2"
  v2[$cpu]=$tmp/packages/orvex-sample-$cpu-2.run
  if ! out=$("$ovpack" build --payload "$tmp/tree-$cpu" --arch "$cpu" --tag bz2 -q \
    -o "${v2[$cpu]}" 2>&1); then
    echo "test-fleet: ovpack build of the second version failed: $out"
    exit 1
  fi
done
digest() { "$ovpack" info "$1" | sed -n 's/^Archive SHA-256: *//p'; }

# Ports from 20000 to 31999 (below the kernel's range for outgoing
# connections) that nothing here listens on, five per host, none twice: the
# roots share this machine's network. pick_port leaves one in $port.
taken=" "
pick_port() {
  for _ in $(seq 1 400); do
    port=$((20000 + RANDOM % 12000))
    case "$taken" in *" $port "*) continue ;; esac
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      taken="$taken$port "
      return 0
    fi
  done
  echo "test-fleet: no free port"
  exit 1
}

# --- Six hosts ------------------------------------------------------------------
hosts=(amd64-1 amd64-2 amd64-3 i386-1 i386-2 i386-3)
declare -A root cpu_of http_of
for arch in amd64 i386; do
  variant=$(debroot_variant "$arch" python3 python3) || {
    echo "test-fleet: no $arch root with python3"
    exit 1
  }
  declare "base_$arch=$variant"
done
inventory=$tmp/inventory.ini
echo "[servers]" >"$inventory"
for h in "${hosts[@]}"; do
  arch=${h%-*}
  base_var=base_$arch
  r=$(debroot_fresh "$arch" "${!base_var}") || { echo "test-fleet: no fresh $arch root"; exit 1; }
  # The launcher and the installer read /proc, as on any machine.
  mount -t proc proc "$r/proc" || exit 1
  root[$h]=$r
  case "$arch" in amd64) cpu_of[$h]=x86_64 ;; i386) cpu_of[$h]=i386 ;; esac
  : >"$tmp/answers/$h.cfg"
  for name in MonitorPort RTSPPort HTTPPort AdminPort MMSPort; do
    pick_port
    echo "$name=$port" >>"$tmp/answers/$h.cfg"
    [ "$name" = HTTPPort ] && http_of[$h]=$port
  done
  chmod 0600 "$tmp/answers/$h.cfg"
  echo "$h ansible_host=$r cpu=${cpu_of[$h]} orvex_answers=$tmp/answers/$h.cfg" >>"$inventory"
done
cat >>"$inventory" <<EOF
[servers:vars]
ansible_connection=community.general.chroot
ansible_python_interpreter=/usr/bin/python3
orvex_dest=/opt/orvex
EOF

# The collection as the kit installs it, under any prefix.
cmake --install build/release --prefix "$tmp/prefix" >"$tmp/install.log" 2>&1 || {
  tail -n 20 "$tmp/install.log"
  exit 1
}
export ANSIBLE_COLLECTIONS_PATH=$tmp/prefix/share/ansible/collections
if ansible-doc orvex.installer.package 2>&1 | grep -q 'OPTIONS'; then
  pass "ansible-doc orvex.installer.package shows the installed module's documentation"
else
  fail "ansible-doc orvex.installer.package: $(ansible-doc orvex.installer.package 2>&1 | head -n 3)"
fi
export ANSIBLE_STDOUT_CALLBACK=json ANSIBLE_LOAD_CALLBACK_PLUGINS=1
export ANSIBLE_HOST_KEY_CHECKING=0 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_NOCOLOR=1
export ANSIBLE_LOCAL_TEMP=$tmp/ansible-local ANSIBLE_FORKS=6
site=$ANSIBLE_COLLECTIONS_PATH/ansible_collections/orvex/installer/playbooks/site.yml

# play NAME ARGS...: runs site.yml; its JSON report goes to $tmp/NAME.json.
play() {
  local name=$1 start end
  shift
  start=$(date +%s.%N)
  ansible-playbook -i "$inventory" "$site" "$@" >"$tmp/$name.json" 2>"$tmp/$name.err"
  end=$(date +%s.%N)
  awk -v n="$name" -v s="$start" -v e="$end" -v h="${#hosts[@]}" \
    'BEGIN { printf "  (%s: ansible-playbook took %.1f s for %d hosts)\n", n, e - s, h }'
}

# report NAME: one line a host from the first task's results:
# "host changed failed version HTTPPort message".
report() {
  python3 - "$tmp/$1.json" <<'EOF'
import json, sys
try:
    doc = json.load(open(sys.argv[1]))
except ValueError as e:
    print("unreadable-report - - - - %s" % e)
    sys.exit(0)
task = doc["plays"][0]["tasks"][0]
for host, r in sorted(task["hosts"].items()):
    settings = r.get("settings") or {}
    facts = (r.get("ansible_facts") or {}).get("orvex_installer") or {}
    msg = (r.get("msg") or "").replace("\n", " ")
    print(host, int(bool(r.get("changed"))), int(bool(r.get("failed"))),
          r.get("version") or "-", settings.get("HTTPPort") or "-",
          "facts" if facts.get("dest") == r.get("dest") else "nofacts", msg or "-")
EOF
}

# expect NAME WHAT CHANGED FAILED [HOST CHANGED FAILED]: every host's result
# of run NAME (one host's may differ).
expect() {
  local name=$1 what=$2 want_c=$3 want_f=$4 odd=${5:-} odd_c=${6:-} odd_f=${7:-}
  local bad="" h c f rest wc wf lines
  lines=$(report "$name")
  for h in "${hosts[@]}"; do
    read -r c f rest < <(printf '%s\n' "$lines" | awk -v h="$h" '$1 == h { $1 = ""; print }')
    wc=$want_c wf=$want_f
    [ "$h" = "$odd" ] && wc=$odd_c wf=$odd_f
    if [ "${c:-}" != "$wc" ] || [ "${f:-}" != "$wf" ]; then
      bad="$bad
    $h: changed=${c:-?} failed=${f:-?} (wanted $wc $wf) $rest"
    fi
  done
  if [ -z "$bad" ]; then pass "$what"; else fail "$what:$bad
    stderr: $(tail -n 5 "$tmp/$name.err")"; fi
}

# The archive digest each host's manifest records ("-" for none).
manifest_digest() {
  local m=${root[$1]}/opt/orvex/.orvex-manifest
  if [ -f "$m" ]; then sed -n 's/^ArchiveDigest=//p' "$m"; else echo -; fi
}
# expect_digests WHAT v1|v2|-: every host's manifest records that package.
expect_digests() {
  local what=$1 which=$2 h want bad=""
  for h in "${hosts[@]}"; do
    case "$which" in
      v1) want=$(digest "${v1[${cpu_of[$h]}]}") ;;
      v2) want=$(digest "${v2[${cpu_of[$h]}]}") ;;
      *) want=- ;;
    esac
    [ "$(manifest_digest "$h")" = "$want" ] || bad="$bad $h($(manifest_digest "$h"))"
  done
  if [ -z "$bad" ]; then pass "$what"; else fail "$what: not so on$bad"; fi
}
# Nothing of a run stays on the hosts: Ansible's temporary directories are
# empty and no work directory "ovsetup" or package copy is anywhere.
expect_nothing_left() {
  local h left=""
  for h in "${hosts[@]}"; do
    local found
    found=$(cd "${root[$h]}" && find root tmp var/tmp \( -name ovsetup -o -name '*.run' \
      -o -name 'answers.cfg' -o -name 'orvex-install.*' -o -path 'root/.ansible/tmp/*' \) \
      -print 2>/dev/null | head -n 3)
    [ -n "$found" ] && left="$left $h: $found"
  done
  if [ -z "$left" ]; then pass "$1: nothing left on the hosts"; else fail "$1: left:$left"; fi
}

pkg_var() { echo "orvex_package={{ '$1' if cpu == 'x86_64' else '$2' }}"; }
v1_vars=$(pkg_var "${v1[x86_64]}" "${v1[i386]}")
v2_vars=$(pkg_var "${v2[x86_64]}" "${v2[i386]}")

echo "=== orvex.installer.package on ${#hosts[@]} hosts (3 amd64, 3 i386 roots)"
total_start=$(date +%s)

play first -e "$v1_vars"
expect first "the first run changes every host" 1 0
expect_digests "every host has the first version" v1
bad=""
for h in "${hosts[@]}"; do
  line=$(report first | awk -v h="$h" '$1 == h')
  read -r _ _ _ _ port facts _ <<<"$line"
  [ "$port" = "${http_of[$h]}" ] && [ "$facts" = facts ] || bad="$bad $h($port $facts)"
done
if [ -z "$bad" ]; then pass "each host's facts give its own HTTP port"; else fail "facts:$bad"; fi
expect_nothing_left first

play second -e "$v1_vars"
expect second "the second run changes no host" 0 0

play check -e "$v2_vars" --check --diff
expect check "--check with the second version says every host would change" 1 0
expect_digests "--check changed nothing" v1
# Each host's diff goes from the archive digest of its first package to that
# of its second.
bad=""
for cpu in x86_64 i386; do
  for d in "$(digest "${v1[$cpu]}")" "$(digest "${v2[$cpu]}")"; do
    grep -q "archive_digest: $d" "$tmp/check.json" || bad="$bad $cpu:${d:0:12}"
  done
done
if [ -z "$bad" ]; then pass "--diff gives the archive digests before and after"; else
  fail "--diff: missing$bad"; fi
expect_nothing_left check

play untrusted -e "$v2_vars" -e "orvex_trusted_key=$key"
expect untrusted "an unsigned package with trusted_key fails every host" 0 1
expect_digests "the package that did not verify changed nothing" v1
if report untrusted | grep -q 'does not verify with the trusted key'; then
  pass "the failure says the package does not verify"
else fail "untrusted: $(report untrusted | head -n 2)"; fi

play upgrade -e "$v2_vars"
expect upgrade "the second version upgrades every host" 1 0
expect_digests "every host has the second version" v2
expect_nothing_left upgrade

# amd64-2's install directory lies below a regular file: its install fails.
cat >"$tmp/odd.yml" <<EOF
orvex_dest: "{{ '/etc/hostname/orvex' if inventory_hostname == 'amd64-2' else '/opt/orvex' }}"
EOF
play onefails -e "$v1_vars" -e "@$tmp/odd.yml" -e orvex_trusted_key="$key"
expect onefails "one failing host is reported failed, the others change" 1 0 amd64-2 0 1
msg=$(report onefails | awk '$1 == "amd64-2"')
case "$msg" in
  *"the install into /etc/hostname/orvex failed with status"*"/etc/hostname/orvex"*)
    pass "the failed host's message is the installer's" ;;
  *) fail "the failed host's message: $msg" ;;
esac
expect_nothing_left onefails

all_digests() { for h in "${hosts[@]}"; do echo "$h $(manifest_digest "$h")"; done; }
before=$(all_digests)
play absent-check -e orvex_state=absent --check
expect absent-check "state=absent with --check says every host would change" 1 0
if [ "$(all_digests)" = "$before" ]; then pass "state=absent with --check removed nothing"; else
  fail "state=absent with --check changed: $(diff <(echo "$before") <(all_digests))"; fi

# i386-3's installation has lost its uninstaller: that host fails, saying so.
rm -f "${root[i386-3]}/opt/orvex/uninstall"
play absent -e orvex_state=absent
expect absent "state=absent removes the installations; one without an uninstaller fails" \
  1 0 i386-3 0 1
case "$(report absent | awk '$1 == "i386-3"')" in
  *"has no uninstaller"*) pass "the failure says the installation has no uninstaller" ;;
  *) fail "absent on i386-3: $(report absent | awk '$1 == "i386-3"')" ;;
esac
bad=""
for h in "${hosts[@]}"; do
  want=-
  [ "$h" = i386-3 ] && want=$(digest "${v1[i386]}")
  [ "$(manifest_digest "$h")" = "$want" ] || bad="$bad $h"
  # The server goes; the users' data and accounts stay, as the uninstaller keeps them.
  [ "$h" = i386-3 ] || [ ! -e "${root[$h]}/opt/orvex/Bin/medserver" ] || bad="$bad $h(Bin)"
done
if [ -z "$bad" ]; then pass "the installations are gone, the one that failed is still there"; else
  fail "after state=absent:$bad"; fi
play absent-again -e orvex_state=absent -l '!i386-3'
expect absent-again "state=absent again changes nothing" 0 0 i386-3 "" ""
expect_nothing_left absent

echo "  (all runs: $(($(date +%s) - total_start)) s)"
echo
checks_end fleet
