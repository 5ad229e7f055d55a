#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# Runs the test suite inside a memory cgroup of LIMIT bytes (default 2 GiB),
# as on a small machine or container: every test must pass or skip with its
# reason, none may be killed for want of memory. Needs root and a writable
# cgroup hierarchy (v2, or v1's memory controller); where there is none it
# says so and exits 0, or under LITEDB_STRICT_TESTS=1 fails (tests/skip.sh).
# The suite's one test that needs gigabytes skips in there with its reason,
# as on any machine too small for it: that skip is the point.
#
#   small_memory.sh BUILD_DIR [LIMIT]
set -euo pipefail
build=$(realpath "$1")
# shellcheck source=tests/skip.sh
source "$(dirname "$0")/../skip.sh"
limit=${2:-$((2 << 30))}

# The cgroup this shell is in, v2 first.
if v2=$(awk -F: '$1 == "0" { print $3 }' /proc/self/cgroup) && [[ -n $v2 ]] &&
   [[ -w /sys/fs/cgroup$v2/cgroup.procs && -f /sys/fs/cgroup$v2/memory.max ]]; then
  parent=/sys/fs/cgroup$v2 limit_file=memory.max
elif v1=$(awk -F: '$2 ~ /(^|,)memory(,|$)/ { print $3 }' /proc/self/cgroup) &&
     [[ -n $v1 && -w /sys/fs/cgroup/memory$v1/cgroup.procs ]]; then
  parent=/sys/fs/cgroup/memory$v1 limit_file=memory.limit_in_bytes
else
  skip "small memory" "no writable memory cgroup here"
fi
cg=$parent/litedb-small-memory-$$
mkdir "$cg" || skip "small memory" "cannot make a cgroup in $parent"
cleanup() {
  # Move ourselves out before the cgroup can go.
  echo $$ >"$parent/cgroup.procs" 2>/dev/null || true
  rmdir "$cg" 2>/dev/null || true
}
trap cleanup EXIT
echo "$limit" >"$cg/$limit_file"
echo "small memory: $(($(cat "$cg/$limit_file") >> 20)) MiB in $cg"
bash -c 'echo $$ > "$1/cgroup.procs" && exec ctest --test-dir "$2" -j 2 \
  --output-on-failure --no-tests=error' _ "$cg" "$build"
