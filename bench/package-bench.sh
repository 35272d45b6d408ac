#!/usr/bin/env bash
# Benchmark of the installer package on a large real tree (a ~200 MB copy of
# parts of /usr/share): the wall time of unpacking it through the package,
# against the plain "bzip2 -dc | tar xf -" pipeline on the same archive,
# against a makeself package of the same tree, and against the same package
# with lbzip2 embedded as its decompressor; the cost of the launcher's
# integrity check (SHA-256 of both pieces) against each package's unpack;
# then the launcher's peak memory against the archive size. It prints
# figures and asserts none.
#
#   bash bench/package-bench.sh
#   ORVEX_BENCH_MB=200 ORVEX_BENCH_RUNS=3 OVPACK=build/release/bin/ovpack bash bench/package-bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/bench-setup.sh 200 bench hyperfine makeself lbzip2 bzip2 /usr/bin/time python3

# The tree: whole folders of /usr/share until the target size is reached, and
# a second stage that ends at once, so that the figures are the unpacking's.
tree=$work/tree
mkdir -p "$tree/Bin"
printf 'exit 0\n' >"$tree/Bin/setup.sh"
for d in doc vim perl icons i18n cmake-3.25 java fonts mime zoneinfo man locale; do
  [ -d "/usr/share/$d" ] || continue
  cp -a "/usr/share/$d" "$tree/"
  [ "$(du -sm "$tree" | cut -f1)" -ge "$target_mb" ] && break
done
tree_mb=$(du -sm "$tree" | cut -f1)
tree_files=$(find "$tree" -type f | wc -l)
echo "tree: $tree_mb MB, $tree_files files"

start=$(date +%s.%N)
"$ovpack" build --payload "$tree" --tag bz2 -o "$work/pkg.bin"
build_s=$(python3 -c "import sys; print('%.1f' % (float(sys.argv[1]) - float(sys.argv[2])))" "$(date +%s.%N)" "$start")
archive_size=$(sed -n 's/^Archive: *\([0-9]*\) bytes$/\1/p' <("$ovpack" info "$work/pkg.bin"))
tail -c "$archive_size" "$work/pkg.bin" >"$work/archive.tbz2"
"$ovpack" build --archive "$work/archive.tbz2" --tag bz2 --decompressor "$(command -v lbzip2)" \
  -o "$work/pkg-lbzip2.bin"
makeself --bzip2 --quiet --nox11 "$tree" "$work/makeself.run" "Orvex bench" sh ./Bin/setup.sh \
  >/dev/null
echo "package: $(stat -c %s "$work/pkg.bin") bytes (archive $archive_size bytes), built in $build_s s"
echo "makeself package: $(stat -c %s "$work/makeself.run") bytes"
echo

run=$work/run
prep="rm -rf '$run' && mkdir '$run'"
hyperfine --runs "$runs" --prepare "$prep" --export-json "$work/times.json" --style basic \
  -n "bzip2 -dc | tar xf -" "cd '$run' && bzip2 -dc ../archive.tbz2 | tar xf -" \
  -n "orvex package (bzip2)" "cd '$run' && ../pkg.bin >/dev/null" \
  -n "makeself package (bzip2)" "cd '$run' && ../makeself.run --quiet --nox11 --target out" \
  -n "orvex package (lbzip2)" "cd '$run' && ../pkg-lbzip2.bin >/dev/null" \
  -n "lbzip2 -dc | tar xf -" "cd '$run' && lbzip2 -dc ../archive.tbz2 | tar xf -" \
  -n "digest check (bzip2 package)" "'$ovpack' verify '$work/pkg.bin' >/dev/null" \
  -n "digest check (lbzip2 package)" "'$ovpack' verify '$work/pkg-lbzip2.bin' >/dev/null"

python3 - "$work/times.json" <<'EOF'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
base = r["bzip2 -dc | tar xf -"]["mean"]
print()
base_min = r["bzip2 -dc | tar xf -"]["min"]
print("%-28s %9s %9s %9s %9s %9s" % ("wall time", "mean s", "stddev", "min s", "ratio", "min ratio"))
for name, x in r.items():
    print("%-28s %9.3f %9.3f %9.3f %9.3f %9.3f" % (name, x["mean"], x["stddev"] or 0.0, x["min"],
                                                   x["mean"] / base, x["min"] / base_min))
print("(ratios against the plain bzip2 -dc | tar xf - pipeline on the same archive)")
print()
# The launcher hashes the two pieces it has read into memory; ovpack verify
# reads them from the (cached) file and hashes them with the same code, so
# its time is an upper bound of the check's share of a run.
print("%-44s %9s %9s" % ("integrity check against the package's run", "mean", "min"))
for check, package in (("digest check (bzip2 package)", "orvex package (bzip2)"),
                       ("digest check (lbzip2 package)", "orvex package (lbzip2)")):
    c, p = r[check], r[package]
    print("%-44s %8.2f%% %8.2f%%" % (check + " / " + package.split(" ", 2)[2],
                                     100 * c["mean"] / p["mean"], 100 * c["min"] / p["min"]))
print("(limits: 3% of the bzip2 run, 10% of the lbzip2 run)")
EOF

# Peak memory: the launcher holds the whole archive and decompressor image.
echo
small=$work/small
mkdir -p "$small/Bin"
cp "$tree/Bin/setup.sh" "$small/Bin/"
cp -a /usr/share/i18n "$small/" 2>/dev/null || cp -a "$tree/doc" "$small/"
"$ovpack" build --payload "$small" --tag bz2 -o "$work/small.bin"
printf '%-22s %14s %14s %8s\n' "peak memory" "archive bytes" "max RSS KiB" "RSS/arch"
for pkg in small.bin pkg.bin pkg-lbzip2.bin; do
  a=$(sed -n 's/^Archive: *\([0-9]*\) bytes$/\1/p' <("$ovpack" info "$work/$pkg"))
  eval "$prep"
  rss=$(cd "$run" && /usr/bin/time -f %M "../$pkg" 2>&1 >/dev/null | tail -n 1)
  printf '%-22s %14s %14s %8.2f\n' "$pkg" "$a" "$rss" "$(python3 -c "import sys; print(int(sys.argv[1]) * 1024 / int(sys.argv[2]))" "$rss" "$a")"
done
echo "(max RSS of the package's process and the children it waited for)"
