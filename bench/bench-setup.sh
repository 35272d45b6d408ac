# The shared start of the shell benchmarks, sourced from the repository's
# root after "set -euo pipefail":
#
#   source bench/bench-setup.sh DEFAULT_MB NAME TOOL...
#
# Sets target_mb (ORVEX_BENCH_MB, else DEFAULT_MB), runs (ORVEX_BENCH_RUNS,
# else 3) and ovpack (OVPACK, else the release build's, built when missing;
# made absolute); ends the script with 1 when one of the TOOLs is missing;
# makes the scratch directory work, "orvex-NAME-XXXXXX" under $TMPDIR or
# /tmp, removed when the script exits.
target_mb=${ORVEX_BENCH_MB:-$1}
runs=${ORVEX_BENCH_RUNS:-3}
ovpack=${OVPACK:-build/release/bin/ovpack}
if [ ! -x "$ovpack" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target ovpack
fi
ovpack=$(realpath "$ovpack")
for tool in "${@:3}"; do
  command -v "$tool" >/dev/null || { echo "missing $tool (bash scripts/deps.sh)"; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-$2-XXXXXX")
trap 'rm -rf "$work"' EXIT
