#!/usr/bin/env bash
# The size limits of the product's sources as a suite of the test command:
# scripts/check-sizes.sh lists every function over 60 lines and every file
# over 500 lines outside tests/, bench/ and fuzz/, and fails when it lists
# any.
set -uo pipefail
cd "$(dirname "$0")/.."
if bash scripts/check-sizes.sh; then
  echo "sizes: no function over 60 lines, no file over 500 lines"
else
  echo "sizes: the product has functions or files over the limits (listed above)"
  exit 1
fi
