#!/usr/bin/env bash
# Lists the product's functions longer than MAX_FUNCTION lines (default 60)
# and its source files longer than MAX_FILE lines (default 500); ends with 1
# when there is any. The product is every .cpp and .h outside tests/,
# bench/, fuzz/ and the build trees. A function is a definition that begins
# in the first column and ends at the first "}" there, as the repository's
# format lays them out; the MD5 rounds are the one exception.
set -euo pipefail
cd "$(dirname "$0")/.."
max_function=${1:-60}
max_file=${2:-500}
mapfile -t files < <(git ls-files '*.cpp' '*.h' | grep -Ev '^(tests|bench|fuzz|build)/')
awk -v maxf="$max_function" -v maxs="$max_file" '
  function report(kind, where, n, max) {
    if (n > max) { printf "%s %s: %d lines (at most %d)\n", kind, where, n, max; found = 1 }
  }
  FNR == 1 {
    if (prev != "") report("file", prev, lines, maxs)
    prev = FILENAME; lines = 0; start = 0; head = ""
  }
  { lines++ }
  # A definition: a first-column line that is no directive, comment, closing
  # brace, namespace, type or initialiser, whose text up to a "{" at the end
  # of a line holds a parameter list.
  start == 0 && head == "" && /^[A-Za-z_~]/ && !/^(namespace|class|struct|enum|union|extern|template|using|typedef)\b/ {
    head = $0; headAt = FNR
  }
  start == 0 && head != "" && FNR > headAt { head = head " " $0 }
  start == 0 && head != "" && /[{]$/ {
    if (head ~ /\(/ && head !~ /=[^=]*[{]$/ && head !~ /;/) { start = headAt; name = head }
    head = ""
    next
  }
  start == 0 && head != "" && /(;|[}])[ ]*$/ { head = "" }
  start != 0 && /^}/ {
    sub(/\(.*/, "", name)
    if (!(FILENAME ~ /md5\.cpp$/ && name ~ /md5_process$/)) {
      report("function", FILENAME ":" start " " name, FNR - start + 1, maxf)
    }
    start = 0
  }
  END { if (prev != "") report("file", prev, lines, maxs); exit found }
' "${files[@]}"
