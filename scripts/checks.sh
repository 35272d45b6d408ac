# The count of a suite's checks, for the scripts/test-*.sh suites. Source it
# from bash:
#
#   source scripts/checks.sh
#   pass "what held"             counts a check that held and says so
#   fail "what did not"          counts one that did not and says so
#   checks_end NAME              prints "NAME: N passed, N failed" and
#                                returns 0 only when none failed

passed=0
failed=0
pass() {
  passed=$((passed + 1))
  echo "  ok: $*"
}
fail() {
  failed=$((failed + 1))
  echo "  FAILED: $*"
}
checks_end() {
  echo "$1: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
