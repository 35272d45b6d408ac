# Minimal Debian roots for the tests that must run on a clean target system.
# Source it from bash:
#
#   source scripts/debian-root.sh
#   debroot_check || exit 0          # prints "SKIP: <reason>" where roots cannot be made
#   trap debroot_cleanup EXIT
#   root=$(debroot_fresh i386)       # a fresh writable copy of the cached root
#   debroot_run "$root" /bin/sh -c '...'
#
#   debroot_check            0 if roots can be made here (root, debootstrap, unshare,
#                            overlay mounts); else prints "SKIP: <reason>" and returns 1
#   debroot_base ARCH        ARCH i386|amd64: prints the path of the cached minbase root
#                            of ORVEX_DEBIAN_SUITE (bookworm), made with debootstrap on
#                            first use from the mirror that apt's sources name; parallel
#                            callers wait on a lock
#   debroot_fresh ARCH [BASE]
#                            prints the path of a fresh writable copy (an overlay over the
#                            cached root, or over BASE, a root debroot_variant made, with its
#                            own /dev nodes and pseudo-terminals); debroot_cleanup removes it
#   debroot_variant ARCH NAME PACKAGE...
#                            prints the path of the cached root "<suite>-ARCH-NAME": the
#                            minbase root with PACKAGE... installed by apt, made on first
#                            use (parallel callers wait on a lock); its downloads are
#                            cached as test-deb.sh's are
#   debroot_run ROOT CMD...  runs CMD inside ROOT: chroot, clean environment, its own PID
#                            namespace and /proc, so every process CMD started ends when
#                            CMD ends (or when debroot_run is killed); the i386 root runs
#                            with the 32-bit personality. The network is the host's: a
#                            server inside on 127.0.0.1 is reachable from outside.
#                            Returns CMD's status.
#   debroot_cleanup          ends every process in the fresh roots, unmounts whatever is
#                            mounted below them and removes them
#
# The cache lives in ORVEX_DEPS_DIR (default /var/cache/orvex-deps)/roots.

debroot_cache=${ORVEX_DEPS_DIR:-/var/cache/orvex-deps}/roots
debroot_suite=${ORVEX_DEBIAN_SUITE:-bookworm}
# Fresh roots made by this shell and its subshells (debroot_fresh runs in
# $(...), where $$ is still this shell's), one a line. The first
# debroot_fresh makes it, in the cache that only root writes: sourcing this
# file makes nothing.
debroot_registry=$debroot_cache/.fresh-$$

debroot_check() {
  local missing=""
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: minimal Debian roots need root (run as root, as CI does)"
    return 1
  fi
  for tool in debootstrap unshare chroot setarch mount; do
    command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
  done
  if [ -n "$missing" ]; then
    echo "SKIP: minimal Debian roots need:$missing (apt-get install debootstrap)"
    return 1
  fi
  if ! grep -qw overlay /proc/filesystems && ! modprobe overlay 2>/dev/null; then
    echo "SKIP: this kernel has no overlay file system for fresh root copies"
    return 1
  fi
  return 0
}

# The first mirror of apt's sources that carries the suite's main component.
debroot_mirror() {
  local f uri
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    uri=$(awk -v suite="$debroot_suite" '
      function flush() {
        if (!done && types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ") &&
            (" " comps " ") ~ / main /) { print uris; done = 1; exit }
        types = suites = comps = uris = ""
      }
      /^[ \t]*$/ { flush(); next }
      /^#/ { next }
      tolower($1) == "types:" { $1 = ""; types = substr($0, 2) }
      tolower($1) == "suites:" { $1 = ""; suites = substr($0, 2) }
      tolower($1) == "components:" { $1 = ""; comps = substr($0, 2) }
      tolower($1) == "uris:" { uris = $2 }
      END { flush() }' "$f")
    if [ -n "$uri" ]; then
      echo "$uri"
      return 0
    fi
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    uri=$(awk -v suite="$debroot_suite" '
      $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i + 1) == suite) for (j = i + 2; j <= NF; j++) if ($j == "main") { print $i; exit }
      }' "$f")
    if [ -n "$uri" ]; then
      echo "$uri"
      return 0
    fi
  done
  echo "debian-root: apt's sources name no mirror of $debroot_suite main" >&2
  return 1
}

debroot_base() {
  local arch=$1 base mirror tmp
  case "$arch" in
    i386 | amd64) ;;
    *)
      echo "debian-root: unknown architecture '$arch' (i386 or amd64)" >&2
      return 1
      ;;
  esac
  base=$debroot_cache/$debroot_suite-$arch
  mkdir -p "$debroot_cache" || return 1
  (
    flock 9 || exit 1
    [ -e "$base/.complete" ] && exit 0
    mirror=$(debroot_mirror) || exit 1
    tmp=$(mktemp -d "$debroot_cache/.make-$arch.XXXXXX") || exit 1
    echo "debian-root: making a minimal $debroot_suite $arch root (log: $tmp.log)" >&2
    if ! debootstrap --variant=minbase --arch="$arch" "$debroot_suite" "$tmp" "$mirror" \
      >"$tmp.log" 2>&1; then
      echo "debian-root: debootstrap failed; the end of its log:" >&2
      tail -n 15 "$tmp.log" >&2
      rm -rf --one-file-system "$tmp"
      exit 1
    fi
    # Nothing of the build machine's package lists or downloads stays in the root.
    rm -rf "$tmp"/var/cache/apt/archives/*.deb "$tmp"/var/lib/apt/lists/*_* 2>/dev/null
    rm -rf --one-file-system "$base"
    mv "$tmp" "$base" && touch "$base/.complete" && rm -f "$tmp.log"
  ) 9>"$debroot_cache/.lock" || return 1
  echo "$base"
}

debroot_fresh() {
  local arch=$1 base=${2:-} dir
  if [ -z "$base" ]; then
    base=$(debroot_base "$arch") || return 1
  fi
  dir=$(mktemp -d "${TMPDIR:-/tmp}/orvex-root.XXXXXX") || return 1
  echo "$dir" >>"$debroot_registry" || return 1
  echo "$arch" >"$dir/arch"
  mkdir "$dir/upper" "$dir/work" "$dir/root" || return 1
  mount -t overlay overlay \
    -o "lowerdir=$base,upperdir=$dir/upper,workdir=$dir/work" "$dir/root" || return 1
  mount -t tmpfs -o mode=0755,nosuid devtmp "$dir/root/dev" || return 1
  mknod -m 666 "$dir/root/dev/null" c 1 3 &&
    mknod -m 666 "$dir/root/dev/zero" c 1 5 &&
    mknod -m 666 "$dir/root/dev/full" c 1 7 &&
    mknod -m 666 "$dir/root/dev/random" c 1 8 &&
    mknod -m 666 "$dir/root/dev/urandom" c 1 9 &&
    mknod -m 666 "$dir/root/dev/tty" c 5 0 || return 1
  mkdir -p "$dir/root/dev/pts" "$dir/root/dev/shm"
  # Pseudo-terminals of the root's own, as on any machine.
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$dir/root/dev/pts" || return 1
  ln -s pts/ptmx "$dir/root/dev/ptmx"
  ln -s /proc/self/fd "$dir/root/dev/fd"
  ln -s /proc/self/fd/0 "$dir/root/dev/stdin"
  ln -s /proc/self/fd/1 "$dir/root/dev/stdout"
  ln -s /proc/self/fd/2 "$dir/root/dev/stderr"
  chmod 1777 "$dir/root/tmp"
  echo "$dir/root"
}

debroot_variant() {
  local arch=$1 name=$2 base variant
  shift 2
  base=$(debroot_base "$arch") || return 1
  variant=$debroot_cache/$debroot_suite-$arch-$name
  (
    flock 9 || exit 1
    [ -e "$variant/.complete" ] && exit 0
    local apt_cache=${ORVEX_DEPS_DIR:-/var/cache/orvex-deps} dir root tmp mnt status=0
    echo "debian-root: making the $debroot_suite $arch root with $* (log: $variant.log)" >&2
    dir=$(mktemp -d "$debroot_cache/.variant-$arch.XXXXXX") || exit 1
    mkdir "$dir/upper" "$dir/work" "$dir/root" "$dir/copy" || exit 1
    echo "$arch" >"$dir/arch"
    root=$dir/root
    mount -t overlay overlay -o "lowerdir=$base,upperdir=$dir/upper,workdir=$dir/work" "$root" ||
      exit 1
    mkdir -p "$apt_cache/apt-archives/partial" "$apt_cache/apt-lists/partial"
    mount --bind /dev "$root/dev" &&
      mount --bind "$apt_cache/apt-archives" "$root/var/cache/apt/archives" &&
      mount --bind "$apt_cache/apt-lists" "$root/var/lib/apt/lists" || status=1
    if [ -f /etc/apt/sources.list.d/debian.sources ] &&
      [ "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" = "$debroot_suite" ]; then
      rm -f "$root/etc/apt/sources.list"
      cp /etc/apt/sources.list.d/debian.sources "$root/etc/apt/sources.list.d/"
    fi
    cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
    if [ "$status" -eq 0 ]; then
      (
        flock 8
        debroot_run "$root" env DEBIAN_FRONTEND=noninteractive apt-get update &&
          debroot_run "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y \
            --no-install-recommends "$@"
      ) 8>"$apt_cache/apt-cache.lock" >"$variant.log" 2>&1 || status=1
    fi
    # A copy of the root alone: the mounts below it stay out (-x).
    [ "$status" -eq 0 ] && { cp -ax "$root/." "$dir/copy/" || status=1; }
    while IFS= read -r mnt; do umount "$mnt" || umount -l "$mnt"; done < <(debroot_mounts_below "$root")
    if [ "$status" -ne 0 ]; then
      echo "debian-root: apt-get install of $* failed; the end of $variant.log:" >&2
      tail -n 15 "$variant.log" >&2
      rm -rf --one-file-system "$dir"
      exit 1
    fi
    tmp=$dir/copy
    rm -f "$tmp/etc/resolv.conf"
    rm -rf --one-file-system "$variant"
    mv "$tmp" "$variant" && touch "$variant/.complete" && rm -rf --one-file-system "$dir" &&
      rm -f "$variant.log"
  ) 9>"$debroot_cache/.lock-$arch-$name" || return 1
  echo "$variant"
}

debroot_run() {
  local root=$1 personality=()
  shift
  if [ "$(cat "$(dirname "$root")/arch" 2>/dev/null)" = i386 ]; then
    personality=(setarch i686)
  fi
  unshare --fork --pid --kill-child --mount-proc="$root/proc" \
    "${personality[@]}" chroot "$root" /usr/bin/env -i \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root TERM=dumb LANG=C.UTF-8 "$@"
}

# The mount points of /proc/self/mountinfo that are DIR or lie below it,
# innermost first, one a line (DIR goes through the environment, which
# awk -v would read escapes in). mountinfo writes a blank, tab, newline or
# backslash of a mount point as \040, \011, \012 or \134.
debroot_mounts_below() {
  DEBROOT_BELOW=$1 awk '
    BEGIN { r = ENVIRON["DEBROOT_BELOW"] }
    function unescape(s,   out, i, c) {
      out = ""
      while ((i = index(s, "\\")) > 0) {
        c = substr(s, i + 1, 3)
        out = out substr(s, 1, i - 1) sprintf("%c", substr(c, 1, 1) * 64 + substr(c, 2, 1) * 8 + substr(c, 3, 1))
        s = substr(s, i + 4)
      }
      return out s
    }
    { m = unescape($5) }
    m == r || index(m, r "/") == 1 { print m }' /proc/self/mountinfo | sort -r
}

# Sends SIGKILL to every process whose root is ROOT or below it; 1 if there was none.
debroot_kill_inside() {
  local root=$1 p target found=1
  for p in /proc/[0-9]*; do
    target=$(readlink "$p/root" 2>/dev/null) || continue
    case "$target" in
      "$root" | "$root"/*) kill -KILL "${p#/proc/}" 2>/dev/null && found=0 ;;
    esac
  done
  return $found
}

debroot_cleanup() {
  local dir root p target mnt
  [ -f "$debroot_registry" ] || return 0
  while read -r dir; do
    [ -n "$dir" ] && [ -d "$dir" ] || continue
    root=$dir/root
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      debroot_kill_inside "$root" || break
      sleep 0.2
    done
    # Innermost mounts first; whatever a test mounted below the root goes too.
    while IFS= read -r mnt; do
      umount "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null
    done < <(debroot_mounts_below "$root")
    if [ -n "$(debroot_mounts_below "$dir")" ]; then
      echo "debian-root: $dir is still mounted; left in place" >&2
      continue
    fi
    rm -rf --one-file-system "$dir"
  done <"$debroot_registry"
  rm -f "$debroot_registry"
}
