#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# Runs every test that starts programs with its Nth fork failing, for every
# N the test reaches (or the first MAX_N), and checks that the test then
# fails with the reason. The fault shim stops any call that signals or waits
# on a pid of 0 or below (as root, kill(-1, SIGKILL) ends every process on
# the machine) with exit 99, so such a path shows as a wrong exit status,
# and so does a crash.
#
#   fork_sweep.sh BUILD_DIR [MAX_N]
#
# The kill test runs with LITEDB_KILLS=2 (default) to keep its forks few.
set -euo pipefail
build=$1
max=${2:-0}
shim=$build/tests/litedb_faultshim.so
[[ -f $shim ]] || { echo "no fault shim in $build" >&2; exit 1; }
export LITEDB_KILLS=${LITEDB_KILLS:-2}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# sweep BIN TEST: TEST with its Nth fork failing, for every N it reaches;
# prints how many failing forks it checked, or why it failed.
sweep() {
  local bin=$1 t=$2 dir forks last n rc points=0
  dir=$(mktemp -d "$tmp/sweep.XXXXXX")
  LD_PRELOAD=$shim LITEDB_FAULT_CALL=fork LITEDB_FAULT_N=0 \
    LITEDB_FAULT_COUNT="$dir/count" "$bin" --gtest_filter="$t" >"$dir/log" 2>&1 ||
    { echo "FAIL: $t fails with no fault" >&2; tail -n 30 "$dir/log" >&2; return 1; }
  forks=$(<"$dir/count")
  last=$forks
  ((max > 0 && max < last)) && last=$max
  for ((n = 1; n <= last; n++)); do
    rc=0
    LD_PRELOAD=$shim LITEDB_FAULT_CALL=fork LITEDB_FAULT_N=$n LITEDB_FAULT_ERRNO=11 \
      LITEDB_FAULT_COUNT="$dir/count" "$bin" --gtest_filter="$t" >"$dir/log" 2>&1 || rc=$?
    # The kill test forks as often as its random kills need: a run that
    # stopped short of the Nth fork tested nothing and is no failure.
    ((rc == 0 && $(<"$dir/count") < n)) && continue
    if ((rc != 1)) || ! grep -q 'fork: Resource temporarily unavailable' "$dir/log"; then
      echo "FAIL: $t with fork $n of $forks failing: exit $rc" >&2
      tail -n 30 "$dir/log" >&2
      return 1
    fi
    points=$((points + 1))
  done
  echo "$points"
}
export -f sweep
export shim max tmp

# Every test on its own line after its binary, swept a core each at a time,
# as CTest runs them side by side too.
for bin in "$build/tests/litedb_cli_tests" "$build/tests/litedb_fault_tests"; do
  mapfile -t tests < <("$bin" --gtest_list_tests |
    awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')
  ((${#tests[@]})) || { echo "no tests listed by $bin" >&2; exit 1; }
  for t in "${tests[@]}"; do printf '%s\n%s\n' "$bin" "$t"; done
done >"$tmp/tests"
xargs -d '\n' -n 2 -P "$(nproc)" bash -c 'sweep "$1" "$2"' _ <"$tmp/tests" >"$tmp/points" ||
  { echo "fork sweep: failed (see above)" >&2; exit 1; }
points=$(awk '{ n += $1 } END { print n + 0 }' "$tmp/points")
echo "fork sweep: $points failing forks, each failed its test with the reason"
