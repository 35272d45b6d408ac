#!/usr/bin/env bash
# Benchmark of "ovpack build --payload" against "makeself --bzip2" on the same
# tree of at least 300 MB (copies of headers, documentation, Python and
# shared libraries from /usr, and generated text), alternating the two in one
# run: ovpack on all cores, ovpack with --jobs 2, ovpack held to two cores
# with taskset (its default --jobs is then 2), makeself. Prints the wall
# times, the ratios to makeself and the package sizes; asserts nothing.
#
#   bash bench/ovpack-build-bench.sh
#   ORVEX_BENCH_MB=300 ORVEX_BENCH_RUNS=3 OVPACK=build/release/bin/ovpack bash bench/ovpack-build-bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/bench-setup.sh 300 build-bench makeself lbzip2 pigz bzip2 python3 taskset

# The tree: real files first, then generated text up to the target size.
tree=$work/tree
mkdir -p "$tree/Bin" "$tree/Text"
printf 'exit 0\n' >"$tree/Bin/setup.sh"
apparent_mb() { du -sm --apparent-size "$tree" | cut -f1; }
for d in /usr/include /usr/share/doc /usr/share/man /usr/lib/python3 /usr/share/locale \
  /usr/lib/gcc /usr/lib/x86_64-linux-gnu; do
  [ -d "$d" ] || continue
  [ "$(apparent_mb)" -ge "$target_mb" ] && break
  cp -a "$d" "$tree/$(echo "${d#/}" | tr / _)" 2>/dev/null || true
done
python3 - "$tree/Text" "$target_mb" "$(apparent_mb)" <<'PY'
import os, random, sys
out, target, have = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
words = open("/usr/share/dict/words").read().split() if os.path.exists("/usr/share/dict/words") \
    else ("stream server port admin media encoder realm user password config value bytes live "
          "cache monitor the of with and to in for on is").split()
rnd = random.Random(1)
n = 0
while have * 2**20 + n < target * 2**20:
    lines = [" ".join(rnd.choice(words) for _ in range(rnd.randint(4, 14))) for _ in range(20000)]
    data = "\n".join(lines).encode()
    with open(os.path.join(out, "text-%04d.txt" % (n // 2**20)), "wb") as f:
        f.write(data)
    n += len(data)
PY
echo "tree: $(apparent_mb) MB ($(du -sm "$tree" | cut -f1) MB on disk), $(find "$tree" -type f | wc -l) files; $(nproc) cores"
# Warm the page cache, so that every run reads the tree from memory.
tar -C "$tree" -cf - . >/dev/null

now() { date +%s.%N; }
declare -A total best
names=("ovpack (all cores)" "ovpack --jobs 2" "ovpack on 2 cores" "makeself --bzip2")
cmds=(
  "'$ovpack' build --payload '$tree' --tag bz2 --quiet -o '$work/ovpack.bin'"
  "'$ovpack' build --payload '$tree' --tag bz2 --quiet --jobs 2 -o '$work/ovpack-j2.bin'"
  "taskset -c 0,1 '$ovpack' build --payload '$tree' --tag bz2 --quiet -o '$work/ovpack-2c.bin'"
  "makeself --bzip2 --quiet --nox11 '$tree' '$work/makeself.run' 'Orvex bench' sh ./Bin/setup.sh >/dev/null"
)
for ((run = 1; run <= runs; run++)); do
  for i in "${!cmds[@]}"; do
    rm -f "$work/makeself.run"
    start=$(now)
    eval "${cmds[$i]}"
    t=$(python3 -c "import sys; print(float(sys.argv[1]) - float(sys.argv[2]))" "$(now)" "$start")
    printf 'run %d  %-20s %8.2f s\n' "$run" "${names[$i]}" "$t"
    total[$i]=$(python3 -c "import sys; print(float(sys.argv[1]) + float(sys.argv[2]))" "${total[$i]:-0}" "$t")
    best[$i]=$(python3 -c "import sys; a, b = sys.argv[1], float(sys.argv[2]); print(b if a == '' else min(float(a), b))" "${best[$i]:-}" "$t")
  done
done
cmp -s "$work/ovpack.bin" "$work/ovpack-j2.bin" && cmp -s "$work/ovpack.bin" "$work/ovpack-2c.bin" &&
  same="yes" || same="NO"

echo
printf '%-20s %10s %10s %12s %14s\n' "" "mean s" "min s" "mean ratio" "package bytes"
files=("$work/ovpack.bin" "$work/ovpack-j2.bin" "$work/ovpack-2c.bin" "$work/makeself.run")
m_mean=$(python3 -c "import sys; print(float(sys.argv[1]) / int(sys.argv[2]))" "${total[3]}" "$runs")
for i in "${!cmds[@]}"; do
  mean=$(python3 -c "import sys; print(float(sys.argv[1]) / int(sys.argv[2]))" "${total[$i]}" "$runs")
  printf '%-20s %10.2f %10.2f %12.3f %14s\n' "${names[$i]}" "$mean" "${best[$i]}" \
    "$(python3 -c "import sys; print(float(sys.argv[1]) / float(sys.argv[2]))" "$mean" "$m_mean")" \
    "$(stat -c %s "${files[$i]}")"
done
echo "(ratio: mean time over makeself's mean time; the ovpack packages of all runs are identical: $same)"

# The package runs with the system's bzip2 embedded.
mkdir "$work/run"
(cd "$work/run" && "$work/ovpack.bin" -s 4838 >/dev/null 2>&1 || true)
cmp -s "$work/run/ovsetup/Bin/setup.sh" "$tree/Bin/setup.sh" && echo "package unpacks: yes" || echo "package unpacks: NO"
