#!/usr/bin/env bash
# Builds and runs the whole test suite: the genuine 32-bit x86 build, the
# native release build (which takes the i386 build's launcher template,
# images and sample programs from build/i386) and the sanitizer build, each
# with warnings as errors; then
# the installed CMake package used by an outside project, and each fuzzer for
# a bounded time. A suite that cannot run here says why in a "SKIP:" line and
# ends with status 77: it is counted as skipped. Prints a closing
# "N passed, N failed, N skipped" line.
#
#   bash scripts/test.sh              every suite
#   bash scripts/test.sh SUITE...     those named, in the order above: the
#                                     presets i386, release and asan, and
#                                     NAME for each scripts/test-NAME.sh
#                                     ("deb" for scripts/test-deb.sh)
#
# "release" without "i386" still builds the i386 preset's programs that the
# native build takes (not its tests) before the release build.
# ORVEX_JOBS sets the parallel jobs of the builds and ctest (default: every
# core).
set -uo pipefail
cd "$(dirname "$0")/.."

presets=(i386 release asan)
extras=()
for extra in scripts/test-*.sh; do
  [ -e "$extra" ] || continue
  name=$(basename "$extra" .sh)
  extras+=("${name#test-}")
done
for suite in "$@"; do
  case " ${presets[*]} ${extras[*]} " in
    *" $suite "*) ;;
    *)
      echo "test.sh: unknown suite \"$suite\" (known: ${presets[*]} ${extras[*]})" >&2
      exit 2
      ;;
  esac
done
requested=("$@")
# True when the suite $1 is to run: every one when none was named.
wanted() {
  [ ${#requested[@]} -eq 0 ] && return 0
  local s
  for s in "${requested[@]}"; do [ "$s" = "$1" ] && return 0; done
  return 1
}

bash scripts/deps.sh || exit 1

jobs=${ORVEX_JOBS:-$(nproc)}
export ORVEX_JOBS=$jobs
passed=0
failed=0
skipped=0
failures=()
skips=()

step() {
  local name=$1
  shift
  echo
  echo "=== $name"
  local status=0
  "$@" || status=$?
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
  elif [ "$status" -eq 77 ]; then
    skipped=$((skipped + 1))
    skips+=("$name")
  else
    failed=$((failed + 1))
    failures+=("$name")
  fi
}

source scripts/builds.sh

build_and_test() {
  local preset=$1
  if [ "$preset" = release ] && ! wanted i386; then
    echo "building the i386 preset's programs that the release build takes (not its tests)"
    build_i386_programs || return 1
  fi
  cmake --preset "$preset" >/dev/null &&
    cmake --build --preset "$preset" -j "$jobs" &&
    ctest --preset "$preset" -j "$jobs"
}

for preset in "${presets[@]}"; do
  wanted "$preset" || continue
  step "build and test: $preset" build_and_test "$preset"
done

for name in "${extras[@]}"; do
  wanted "$name" || continue
  step "test-$name" bash "scripts/test-$name.sh"
done

echo
if [ ${#failures[@]} -gt 0 ]; then
  printf 'FAILED: %s\n' "${failures[@]}"
fi
if [ ${#skips[@]} -gt 0 ]; then
  printf 'SKIPPED: %s\n' "${skips[@]}"
fi
echo "suites: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
