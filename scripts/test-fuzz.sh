#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time from its seed
# corpus (a scratch copy, so the repository's corpus stays as it is).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${ORVEX_FUZZ_SECONDS:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
shopt -s nullglob
fuzzers=(build/fuzz/fuzz/*_fuzzer)
if [ ${#fuzzers[@]} -eq 0 ]; then
  echo "SKIP: the fuzz preset built no fuzzer"
  exit 77
fi
for f in "${fuzzers[@]}"; do
  name=$(basename "$f" _fuzzer)
  work=$(mktemp -d)
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$work/"; fi
  echo "--- fuzzing $name for ${seconds}s"
  status=0
  (cd "$work" && ASAN_OPTIONS=detect_leaks=0 "$OLDPWD/$f" -max_total_time="$seconds" \
     -print_final_stats=1 -rss_limit_mb=2048 . >"$work.log" 2>&1) || status=$?
  tail -n 15 "$work.log"
  rm -rf "$work" "$work.log"
  [ "$status" -eq 0 ] || { echo "fuzzer $name failed"; exit 1; }
done
