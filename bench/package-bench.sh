#!/usr/bin/env bash
# Benchmark of unpacking a large real tree (a ~440 MB copy of parts of
# /usr/share) through installer packages of every tag, each against the bare
# pipeline of its own tools on its own archive ("<its decompressor image> -dc
# < archive | tar xf -", "gunzip -c | tar xf -", "unzip archive", ...), and
# against the floor, a bare "tar xf" of the uncompressed tar; beside them
# Debian's zstd on the same zst archive, makeself --zstd of the same tree
# (with its default checks and with --nomd5 --nocrc), and the decoders
# alone into /dev/null. All commands
# run in one go, the package and its bare pipeline alternating in pairs, on
# all cores and held to 2 cores (taskset); each figure is the median wall
# time of its runs. Then the package sizes and the launcher's own peak
# memory, the archive sizes, the decompressor images' peak memory on 1, 2
# and all their threads (on the tree's archives and on a 1.9 GB zst and a
# 300 MB bz2 archive of noise), and the peak memory of the 32-bit x86
# launcher for packages with archives of 300 MB and 1.9 GB (made sparse). It
# prints figures and asserts none.
#
# The second stage of every package is a small program that records the
# process's own peak resident size (getrusage RUSAGE_SELF): the launcher's
# peak carries over its exec into the second stage, and the commands the
# launcher starts are not counted.
#
#   bash bench/package-bench.sh
#   ORVEX_BENCH_MB=440 ORVEX_BENCH_RUNS=5 ORVEX_BENCH_SLOW_RUNS=3 bash bench/package-bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/bench-setup.sh 440 package-bench lbzip2 bzip2 gunzip uncompress unzip zstd tar \
  taskset python3 cc makeself split
runs=${ORVEX_BENCH_RUNS:-5}
# The pairs whose runs take many seconds each (plain bzip2, and lbzip2 on
# two cores) get fewer runs.
slow_runs=${ORVEX_BENCH_SLOW_RUNS:-3}
launcher_i386=$(dirname "$(dirname "$ovpack")")/lib/orvex/ovlauncher-i386

# The second stage: records its peak resident size in KiB beside the work
# directory.
cat >"$work/setup.c" <<'EOF'
#include <stdio.h>
#include <sys/resource.h>
int main(void) {
  struct rusage ru;
  FILE* f;
  if (getrusage(RUSAGE_SELF, &ru) != 0) return 1;
  f = fopen("../peak-kib.txt", "w");
  if (f == NULL) return 1;
  fprintf(f, "%ld\n", ru.ru_maxrss);
  return fclose(f) != 0;
}
EOF
cc -O2 -o "$work/setup" "$work/setup.c"
# The same for the 32-bit x86 packages, where the build has their launcher.
if [ -x "$launcher_i386" ]; then cc -m32 -O2 -o "$work/setup-i386" "$work/setup.c"; fi

# The tree: whole folders of /usr/share until the target size is reached.
tree=$work/tree
mkdir -p "$tree/Bin"
cp "$work/setup" "$tree/Bin/setup"
for d in doc locale i18n perl vim icons man zoneinfo mime fonts java cmake-3.25; do
  [ -d "/usr/share/$d" ] || continue
  cp -a "/usr/share/$d" "$tree/"
  [ "$(du -sm "$tree" | cut -f1)" -ge "$target_mb" ] && break
done
echo "tree: $(du -sm "$tree" | cut -f1) MB, $(find "$tree" -type f | wc -l) files"

# Bytes of the archive and of the decompressor image of a package, and the
# image itself as a file of its own.
field() { sed -n "s/^$1: *\([0-9]*\) bytes\$/\1/p" <("$ovpack" info "$2"); }
take_pieces() {  # package name: writes $work/$name.archive and $work/$name.image
  local pkg=$1 name=$2 a d
  a=$(field Archive "$pkg")
  d=$(field Decompressor "$pkg")
  tail -c "$a" "$pkg" >"$work/$name.archive"
  if [ "$d" -gt 0 ]; then
    head -c "$(($(stat -c %s "$pkg") - a))" "$pkg" | tail -c "$d" >"$work/$name.image"
    chmod 755 "$work/$name.image"
  fi
}

# One package per tag from the tree with ovpack's defaults; the bz2 archive
# also with the system's bzip2 and with lbzip2 embedded.
for tag in bz2 tgz tz zip zst; do
  if ! "$ovpack" build --payload "$tree" --tag "$tag" -q -o "$work/pkg-$tag.bin" 2>"$work/err"; then
    # ovpack of this tree cannot pack zst yet: the same archive by hand.
    [ "$tag" = zst ] || { cat "$work/err"; exit 1; }
    take_pieces "$work/pkg-bz2.bin" tmp
    lbzip2 -dc "$work/tmp.archive" | zstd -19 -T0 -q -c >"$work/tree.tzst"
    "$ovpack" build --archive "$work/tree.tzst" --tag zst -q -o "$work/pkg-zst.bin"
  fi
  take_pieces "$work/pkg-$tag.bin" "$tag"
done
lbzip2 -dc "$work/bz2.archive" >"$work/tree.tar"
# The zst archive as ovpack wrote it before its frames: one stream of zstd
# on all cores, for its size.
zstd -19 -T0 -q -c "$work/tree.tar" >"$work/one-frame.tzst"
# makeself of the same tree with zstd, with its default checks and without.
for checks in default nochecks; do
  opts=()
  [ "$checks" = nochecks ] && opts=(--nomd5 --nocrc)
  makeself --zstd --nox11 --quiet --target x "${opts[@]}" "$tree" "$work/mk-$checks.bin" tree \
    ./Bin/setup >/dev/null
done
for dec in bzip2 lbzip2; do
  "$ovpack" build --archive "$work/bz2.archive" --tag bz2 --decompressor "$(command -v $dec)" -q \
    -o "$work/pkg-$dec.bin"
  take_pieces "$work/pkg-$dec.bin" "$dec"
done

# name;;bare command;;package (empty for the floor);;runs; run in $work/run.
rows=(
  "bare tar xf (the floor);;tar xf ../tree.tar;;;;$runs"
  "bz2 (kit's image);;../bz2.image -dc < ../bz2.archive | tar xf -;;pkg-bz2.bin;;$runs"
  "bz2, system bzip2;;../bzip2.image -dc < ../bzip2.archive | tar xf -;;pkg-bzip2.bin;;$slow_runs"
  "bz2, lbzip2;;../lbzip2.image -dc < ../lbzip2.archive | tar xf -;;pkg-lbzip2.bin;;$slow_runs"
  "tgz;;gunzip -c < ../tgz.archive | tar xf -;;pkg-tgz.bin;;$runs"
  "tz;;uncompress < ../tz.archive | tar xf -;;pkg-tz.bin;;$runs"
  "zip;;../zip.image ../zip.archive > /dev/null;;pkg-zip.bin;;$runs"
  "zst;;../zst.image -dc < ../zst.archive | tar xf -;;pkg-zst.bin;;$runs"
  "zst, Debian's zstd;;zstd -dc < ../zst.archive | tar xf -;;;;$runs"
  "makeself --zstd;;../mk-default.bin > /dev/null;;;;$runs"
  "makeself, no checks;;../mk-nochecks.bin > /dev/null;;;;$runs"
  "bz2 image alone;;../bz2.image -dc < ../bz2.archive > /dev/null;;;;$runs"
  "lbzip2 alone;;lbzip2 -dc < ../bz2.archive > /dev/null;;;;$runs"
  "zst image alone;;../zst.image -dc < ../zst.archive > /dev/null;;;;$runs"
  "Debian's zstd alone;;zstd -dc < ../zst.archive > /dev/null;;;;$runs"
)
printf '%s\n' "${rows[@]}" >"$work/rows"
for pkg in "$work"/pkg-*.bin "$work"/mk-*.bin "$work/one-frame.tzst"; do
  printf '%s %s\n' "$(basename "$pkg")" "$(stat -c %s "$pkg")"
done >"$work/sizes"

python3 - "$work" <<'EOF'
import os, shutil, statistics, subprocess, sys, time
work = sys.argv[1]
run = os.path.join(work, "run")
rows = [l.rstrip("\n").split(";;") for l in open(os.path.join(work, "rows"))]
sizes = dict(l.split() for l in open(os.path.join(work, "sizes")))
ncpu = os.cpu_count()
cores = [("all %d cores" % ncpu, []), ("2 cores", ["taskset", "-c", "0,1"])]
times = {}  # (cores, row, "bare"/"pkg") -> [seconds]
peaks = {}  # row -> [KiB]

def once(prefix, command):
    shutil.rmtree(run, ignore_errors=True)
    os.mkdir(run)
    start = time.perf_counter()
    subprocess.run(prefix + ["sh", "-c", command], cwd=run, check=True,
                   stdout=subprocess.DEVNULL)
    return time.perf_counter() - start

for label, prefix in cores:
    for i in range(max(int(r[3]) for r in rows)):
        for name, bare, pkg, n in rows:
            if i >= int(n):
                continue
            sides = [("bare", bare)] + ([("pkg", "../" + pkg + " > /dev/null")] if pkg else [])
            if i % 2 == 1:
                sides.reverse()
            for side, command in sides:
                times.setdefault((label, name, side), []).append(once(prefix, command))
                if side == "pkg":
                    peaks.setdefault(name, []).append(
                        int(open(os.path.join(run, "peak-kib.txt")).read()))
shutil.rmtree(run, ignore_errors=True)

med = {k: statistics.median(v) for k, v in times.items()}
floor = {label: med[(label, rows[0][0], "bare")] for label, _ in cores}
print()
print("median wall time of alternating runs, s (x the floor: bare tar xf of the uncompressed tar)")
print("%-22s %-12s" % ("", "") + "".join("%-34s" % label for label, _ in cores))
print("%-22s %-12s" % ("unpack of the tree", "package") +
      "%-10s %-7s %-8s %-7s" % ("bare", "(x)", "package", "(x)") * len(cores) + "overhead")
for name, bare, pkg, n in rows:
    line = "%-22s %-12s" % (name, sizes.get(pkg, "")[:12] if pkg else "")
    over = []
    for label, _ in cores:
        b = med[(label, name, "bare")]
        line += "%-10.3f %-7s " % (b, "%.2f" % (b / floor[label]))
        if pkg:
            p = med[(label, name, "pkg")]
            line += "%-8.3f %-7s" % (p, "%.2f" % (p / floor[label]))
            over.append("%+.1f%%" % (100 * (p / b - 1)))
        else:
            line += "%-8s %-7s" % ("", "")
    print(line + " " + " / ".join(over))
print("(overhead: the package against the bare pipeline of its own tools, %s)" %
      " / ".join(label for label, _ in cores))
print("runs: %s" % ", ".join("%s %d" % (name, int(n)) for name, _, _, n in rows))
print()
print("%-22s %16s %16s" % ("launcher's own peak", "package bytes", "max RSS KiB"))
for name, bare, pkg, n in rows:
    if pkg:
        print("%-22s %16s %16d" % (name, sizes[pkg], max(peaks[name])))
EOF

# The archives' sizes: zst in frames against the one stream of before.
echo
sz() { stat -c %s "$1"; }
python3 -c 'import sys; b, z, o = map(int, sys.argv[1:]); print("archives: bz2 %d bytes, zst %d bytes (%+.2f%% against %d in one frame)" % (b, z, 100.0 * (z / o - 1), o))' \
  "$(sz "$work/bz2.archive")" "$(sz "$work/zst.archive")" "$(sz "$work/one-frame.tzst")"

# The images' peak memory (/usr/bin/time -v) on 1, 2 and all the threads
# they take, on the tree's archives and, for zstd, on one of 1.9 GB
# (ORVEX_BENCH_BIG_MB) in frames of 16 MiB of noise, for bzip2 on one of
# 300 MB (ORVEX_BENCH_BIG_BZ2_MB) in streams of 899,000 bytes.
images=$(dirname "$(dirname "$ovpack")")/lib/orvex/decompressors
big_mb=${ORVEX_BENCH_BIG_MB:-1900}
big_bz2_mb=${ORVEX_BENCH_BIG_BZ2_MB:-300}
head -c "$((big_mb * 1000000))" /dev/urandom |
  split -b 16777216 --filter='zstd -1 -q -c' - >"$work/big.zst"
head -c "$((big_bz2_mb * 1000000))" /dev/urandom >"$work/noise"
python3 - "$work/noise" "$work/big.bz2" <<'EOF2'
import bz2, multiprocessing, sys
def chunks(path):
    with open(path, "rb") as f:
        while True:
            b = f.read(899000)
            if not b:
                return
            yield b
with multiprocessing.Pool() as pool, open(sys.argv[2], "wb") as out:
    for c in pool.imap(bz2.compress, chunks(sys.argv[1]), 8):
        out.write(c)
EOF2
rm -f "$work/noise"
echo
printf '%-8s %-7s %-22s %14s %10s %10s %10s\n' machine image archive "archive bytes" "1 thread" "2 threads" "all"
for cpu in $(ls "$images"); do
  for pair in "bzip2 bz2.archive" "zstd zst.archive" "bzip2 big.bz2" "zstd big.zst"; do
    set -- $pair
    [ -x "$images/$cpu/$1" ] || continue
    line=$(printf '%-8s %-7s %-22s %14s' "$cpu" "$1" "$2" "$(sz "$work/$2")")
    for t in 1 2 ""; do
      kib=$(ORVEX_DECOMPRESSOR_THREADS=$t /usr/bin/time -f %M "$images/$cpu/$1" -dc <"$work/$2" \
        2>&1 >/dev/null | tail -1)
      line="$line $(printf '%7s KiB' "$kib")"
    done
    echo "$line"
  done
done
rm -f "$work/big.zst" "$work/big.bz2"

# The 32-bit launcher and archives of 300 MB and 1.9 GB: a tar of the second
# stage and a volume label of zeros (which tar reads through and skips), in
# a gzip of stored blocks, left sparse (tests/support/large-archive.py).
if [ -x "$launcher_i386" ]; then
  echo
  printf '%-34s %16s %16s\n' "32-bit x86 launcher's own peak" "archive bytes" "max RSS KiB"
  for n in 300000000 1900000000; do
    python3 tests/support/large-archive.py tar zeros "$n" Bin/setup "$work/setup-i386" \
      "$work/big.tar"
    python3 tests/support/large-archive.py gzip "$work/big.tar" "$work/big.tgz"
    rm -f "$work/big.tar"
    "$ovpack" build --archive "$work/big.tgz" --tag tgz --launcher "$launcher_i386" -q \
      -o "$work/big.bin"
    rm -f "$work/big.tgz"
    rm -rf "$work/run" && mkdir "$work/run"
    (cd "$work/run" && ../big.bin >/dev/null)
    printf '%-34s %16s %16s\n' "tgz package" "$(field Archive "$work/big.bin")" \
      "$(cat "$work/run/peak-kib.txt")"
    rm -rf "$work/run" "$work/big.bin"
  done
fi
