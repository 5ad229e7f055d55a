#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# Each man page as man shows it in an 80-column terminal: no line wider.
#   man_width.sh PAGE...
# Without man it skips (exit 77, for CTest; under CI=true it fails, as
# tests/skip.sh says). A man that gives no page within 30 s fails with that
# reason: under a faked clock, as reprotest's, Debian 13's man hangs.
set -euo pipefail
skip_status=77
# shellcheck source=tests/skip.sh
source "$(dirname "$0")/skip.sh"
command -v man >/dev/null || skip "man page width" "no man here"
for page; do
  rc=0
  shown=$(MANWIDTH=80 timeout 30 man -l "$page" 2>/dev/null) || rc=$?
  ((rc != 124)) || { echo "${page##*/}: man gave no page within 30 s" >&2; exit 1; }
  ((rc == 0)) || { echo "${page##*/}: man -l failed with $rc" >&2; exit 1; }
  width=$(LC_ALL=C.UTF-8 wc -L <<<"$shown")
  ((width > 0 && width <= 80)) || { echo "${page##*/}: widest line $width columns" >&2; exit 1; }
  echo "${page##*/}: $width columns at most"
done
