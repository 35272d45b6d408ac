#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time from its seed
# corpus (a scratch copy, so the repository's corpus stays as it is).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${ORVEX_FUZZ_SECONDS:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${ORVEX_JOBS:-$(nproc)}"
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
  mkdir -p build/fuzz/crashes
  (cd "$work" && ASAN_OPTIONS=detect_leaks=0 "$OLDPWD/$f" -max_total_time="$seconds" \
     -print_final_stats=1 -rss_limit_mb=2048 -artifact_prefix="$OLDPWD/build/fuzz/crashes/$name-" \
     . >"$work.log" 2>&1) || status=$?
  if [ "$status" -ne 0 ]; then
    # What the target said before the crash report, and the report's head.
    grep -m 1 -B 5 -A 12 -E '^==[0-9]+== ?ERROR' "$work.log" || tail -n 30 "$work.log"
    echo "the input is kept in build/fuzz/crashes/: $(ls build/fuzz/crashes | grep "^$name-" | tr '\n' ' ')"
  else
    tail -n 15 "$work.log"
  fi
  rm -rf "$work" "$work.log"
  [ "$status" -eq 0 ] || { echo "fuzzer $name failed"; exit 1; }
done
