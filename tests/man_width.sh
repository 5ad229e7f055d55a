#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# Each man page as man shows it in an 80-column terminal: no line wider.
#   man_width.sh PAGE...
# It first has man render a tiny page of its own. Where man cannot render
# even that (no man here; or under a faked clock, as reprotest's: there
# libfaketime breaks man-db's children and man exits 3, or gives no page),
# it cannot test and skips with the reason (exit 77, for CTest; under
# LITEDB_STRICT_TESTS=1 it fails, as tests/skip.sh says). It fails only
# where that page renders and one of ours does not, or is too wide.
set -euo pipefail
skip_status=77
# shellcheck source=tests/skip.sh
source "$(dirname "$0")/skip.sh"
command -v man >/dev/null || skip "man page width" "no man here"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*" >&2; exit 1; }

# show PAGE: man's rendering of it in $shown, its exit status in $rc (124:
# none within 20 s), what it said on stderr in $work/err.
show() {
  rc=0
  shown=$(MANWIDTH=80 timeout 20 man -l "$1" 2>"$work/err") || rc=$?
}

printf '.TH KNOWN 1\n.SH NAME\nknown \\- a page man renders\n' >"$work/known.1"
show "$work/known.1"
((rc != 124)) || skip "man page width" "man gave no page within 20 s, not even a tiny one"
if ((rc != 0)) || [[ $shown != *"a page man renders"* ]]; then
  skip "man page width" "man cannot render a tiny page (exit $rc): $(tail -n 1 "$work/err")"
fi

for page; do
  show "$page"
  ((rc != 124)) || fail "${page##*/}: man gave no page within 20 s, though it renders a tiny one"
  ((rc == 0)) || fail "${page##*/}: man -l failed with $rc: $(tail -n 1 "$work/err")"
  width=$(LC_ALL=C.UTF-8 wc -L <<<"$shown")
  ((width > 0 && width <= 80)) || fail "${page##*/}: widest line $width columns"
  echo "${page##*/}: $width columns at most"
done
