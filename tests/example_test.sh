#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# The example that README.md and litedb(3) quote, as it is built:
#   example_test.sh EXAMPLE_EXE EXAMPLE_SOURCE README
# runs it in a directory of its own (it makes app.db there) and checks what
# it prints, and that the README quotes the source as it stands, from its
# first #include on.
set -euo pipefail
exe=$(realpath "$1") source=$2 readme=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out=$(cd "$work" && "$exe") || fail "the example exited $?"
[[ $out == "ann is 41" ]] || fail "the example printed [$out]"
# The README's cpp block that begins with the example's first line.
code=$(sed -n '/^#include/,$p' "$source")
first=$(head -n 1 <<<"$code")
quoted=$(awk -v first="$first" '
  /^```cpp$/ { inside = 1; block = ""; next }
  /^```$/ && inside { if (index(block, first "\n") == 1) { printf "%s", block; exit } inside = 0; next }
  inside { block = block $0 "\n" }' "$readme")
[[ $quoted == "$code" ]] ||
  fail "README.md does not quote ${source##*/} as it stands:"$'\n'"$(diff <(echo "$code") <(echo "$quoted"))"
echo "example: runs, and README.md quotes it"
