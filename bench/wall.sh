#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# Times what the durable commit's directory sync costs in seconds, on the
# build directory's file system and on a tmpfs: the median wall time of
# many runs on a new file, against the floor without the pragma, printed as
# a Markdown table. Seconds are held to no target; it exits 1 when a timed
# run fails. bench/run.sh runs it last, so that one run prints every table.
#
#   bench/wall.sh [BUILD_DIR]
#
# BUILD_DIR (default build-bench) is bench/run.sh's: configured like the
# README's quick start, plus the benchmark targets.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$src/build-bench}")

cmake -S "$src" -B "$build" -DLITEDB_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target litedb-setup litedb_floor litedb_floor_default_sync \
  >/dev/null
setup=$build/litedb-setup
floor=$build/bench/litedb_floor

# shellcheck source=bench/callgrind.sh
source "$src/bench/callgrind.sh"  # for ratio

failed=0
miss() { echo "MISSED: $*" >&2; failed=1; }

# Wall time in seconds is noisy on a shared machine: the programs take turns
# on the same file system, and each figure is the median of many runs.
wall_runs=101
median_ms() { sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] / 1000 }'; }
# wall_costs DIR: median milliseconds of a run on a new file in DIR, for
# the floor without the pragma, the floor and litedb-setup, in that order.
wall_costs() {
  local dir=$1 i prog t0 t1
  local -a progs=("$build/bench/litedb_floor_default_sync" "$floor" "$setup")
  local -A times=()
  for ((i = 0; i < wall_runs; i++)); do
    for prog in "${progs[@]}"; do
      rm -f "$dir/wall.db"
      t0=$EPOCHREALTIME
      "$prog" "$dir/wall.db" >/dev/null || { echo "failed: $prog" >&2; return 1; }
      t1=$EPOCHREALTIME
      times[$prog]+="$(( (${t1/./} - ${t0/./}) )) "
    done
  done
  rm -f "$dir/wall.db"
  for prog in "${progs[@]}"; do tr ' ' '\n' <<<"${times[$prog]}" | grep . | median_ms; echo; done
}
echo "### The durable commit's directory sync, wall time of a run on a new file (median of $wall_runs)"
echo
echo "| file system | floor without the pragma, ms | floor, ms | litedb-setup, ms | litedb-setup × floor without the pragma |"
echo "|---|---:|---:|---:|---:|"
build_dir=$(mktemp -d "$build/wall.XXXXXX")
tmpfs_dir=""
if [[ $(stat -f -c %T /dev/shm 2>/dev/null) == tmpfs ]]; then tmpfs_dir=$(mktemp -d /dev/shm/litedb-bench.XXXXXX); fi
for where in build tmpfs; do
  case $where in
    build) dir=$build_dir label="$(stat -f -c %T "$build") (the build directory)" ;;
    tmpfs) dir=$tmpfs_dir label="tmpfs (/dev/shm)" ;;
  esac
  if [[ -z $dir ]]; then echo "| tmpfs | no tmpfs at /dev/shm: skipped | | | |"; continue; fi
  costs=$(wall_costs "$dir") || { miss "a timed run on $label failed"; continue; }
  mapfile -t ms <<<"$costs"
  echo "| $label | ${ms[0]} | ${ms[1]} | ${ms[2]} | $(ratio "${ms[2]}" "${ms[0]}") |"
done
rm -rf "$build_dir" ${tmpfs_dir:+"$tmpfs_dir"}

exit "$failed"
