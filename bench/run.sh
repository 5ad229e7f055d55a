#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# Counts instructions with callgrind (repeatable on a busy machine, unlike
# seconds) and prints them as Markdown tables:
#   1. a whole run of litedb-setup against the floor (floor.c: the same
#      SQLite calls in C) and the sqlite3 shell, on a new and an existing file,
#      and the portable litedb-setup against a floor linked the same way;
#   2. exec_sql against the raw calls it wraps, 20,000 inserts;
#   3. exec_sql's cost per byte of a 100 MB text against a 1 KB one;
#   4. how a run's cost grows: with rows, and with tables;
# and then, from bench/wall.sh, what the durable commit's directory sync
# costs in seconds. Exits 1 when a target is missed or a timed run fails.
# Runs that meet on one file (bursts, a writer beside them) are
# bench/burst.sh's, which CI does not run.
#
#   bench/run.sh [BUILD_DIR]
#
# BUILD_DIR (default build-bench) is configured like the README's quick start,
# plus the benchmark targets.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$src/build-bench}")
max_setup_ratio=1.02   # litedb-setup / floor, new and existing file
max_portable_ratio=1.05  # portable litedb-setup / static floor
max_exec_ratio=1.02    # exec_sql / raw calls, per insert
max_text_ratio=1.05    # exec_sql per byte, 100 MB text / 1 KB text
inserts=20000

for tool in valgrind sqlite3; do
  command -v "$tool" >/dev/null || { echo "bench/run.sh needs $tool" >&2; exit 1; }
done

cmake -S "$src" -B "$build" -DLITEDB_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target litedb-setup litedb_floor insert_count text_cost \
  >/dev/null
cmake -S "$src" -B "$build-portable" -DLITEDB_BUILD_BENCH=ON -DLITEDB_PORTABLE=ON \
  -DBUILD_TESTING=OFF >/dev/null
# Its link warns about dlopen in a static program (SQLite never calls it for
# us), so its output is shown only when it fails.
log=$(cmake --build "$build-portable" -j "$(nproc)" --target litedb-setup litedb_floor 2>&1) ||
  { echo "$log" >&2; echo "bench/run.sh: the portable build failed" >&2; exit 1; }
setup=$build/litedb-setup
floor=$build/bench/litedb_floor
sqlite3_shell=$(command -v sqlite3)
create_sql=$(<"$build/create_users.sql")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# shellcheck source=bench/callgrind.sh
source "$src/bench/callgrind.sh"

failed=0
miss() { echo "MISSED: $*" >&2; failed=1; }

# row KEY BASELINE LABEL PROGRAM ARGS...: one program's counts on a new and
# an existing file (figure[KEY:new], figure[KEY:existing]), shown in the
# table as LABEL against row BASELINE.
keys=()
declare -A figure baseline label
row() {
  local key=$1
  keys+=("$key")
  baseline[$key]=$2 label[$key]=$3
  shift 3
  local counts
  counts=$(count_new_and_existing "$@")
  read -r "figure[$key:new]" "figure[$key:existing]" <<<"$counts"
}
row floor floor "floor (bench/floor.c)" "$floor" db.sqlite
row setup floor "litedb-setup" "$setup" db.sqlite
row shell floor "sqlite3 shell" "$sqlite3_shell" -batch -init /dev/null db.sqlite "$create_sql"
row portable_floor portable_floor "floor, static (SQLite and C runtime linked in)" \
  "$build-portable/bench/litedb_floor" db.sqlite
row portable portable_floor "litedb-setup, -DLITEDB_PORTABLE=ON" "$build-portable/litedb-setup" db.sqlite

echo "### Whole run, instructions (callgrind)"
echo
echo "| program | new file | × floor | existing file | × floor |"
echo "|---|---:|---:|---:|---:|"
for key in "${keys[@]}"; do
  base_key=${baseline[$key]}
  printf '| %s | %s | %s | %s | %s |\n' "${label[$key]}" \
    "${figure[$key:new]}" "$(ratio "${figure[$key:new]}" "${figure[$base_key:new]}")" \
    "${figure[$key:existing]}" "$(ratio "${figure[$key:existing]}" "${figure[$base_key:existing]}")"
done
echo
for kind in new existing; do
  r=$(ratio "${figure[setup:$kind]}" "${figure[floor:$kind]}")
  within "${figure[setup:$kind]}" "${figure[floor:$kind]}" "$max_setup_ratio" || miss "litedb-setup on a $kind file is ${r}x the floor (at most $max_setup_ratio)"
  ((figure[setup:$kind] < figure[shell:$kind])) ||
    miss "litedb-setup on a $kind file is not below the sqlite3 shell"
  r=$(ratio "${figure[portable:$kind]}" "${figure[portable_floor:$kind]}")
  within "${figure[portable:$kind]}" "${figure[portable_floor:$kind]}" "$max_portable_ratio" || miss "portable litedb-setup on a $kind file is ${r}x its floor (at most $max_portable_ratio)"
done

# exec_sql: the fixed cost (N = 0) is taken off both sides.
declare -A per_insert
for mode in raw litedb; do
  fixed=$(count_instructions "$build/bench/insert_count" "$mode" 0)
  full=$(count_instructions "$build/bench/insert_count" "$mode" "$inserts")
  per_insert[$mode]=$(awk -v f="$full" -v b="$fixed" -v n="$inserts" 'BEGIN { printf "%.1f", (f - b) / n }')
done
exec_r=$(ratio "${per_insert[litedb]}" "${per_insert[raw]}")
echo "### exec_sql, $inserts single-row inserts in one transaction, in memory"
echo
echo "| loop | instructions per insert | × raw |"
echo "|---|---:|---:|"
echo "| raw prepare_v3/step/finalize | ${per_insert[raw]} | 1.000 |"
echo "| litedb::exec_sql | ${per_insert[litedb]} | $exec_r |"
echo
within "${per_insert[litedb]}" "${per_insert[raw]}" "$max_exec_ratio" || miss "exec_sql is ${exec_r}x the raw calls (at most $max_exec_ratio)"

# A long text: exec_sql alone is counted, its fixed cost (no padding) taken
# off, for a statement followed by comments and one holding a long string.
declare -A shape_label=(
  [comment]="statement + comments (SQLite reads them as what follows it)"
  [string]="one statement holding a long string")
declare -A bytes=([small]=1024 [large]=$((100 << 20)))
text_cost() { count_instructions --collect='litedb::exec_sql*' "$build/bench/text_cost" "$@"; }
echo "### exec_sql on a long text, instructions per byte"
echo
echo "| text | 1 KB | 100 MB | 100 MB / 1 KB |"
echo "|---|---:|---:|---:|"
for shape in comment string; do
  fixed=$(text_cost "$shape" 0)
  declare -A per=()
  for size in small large; do
    full=$(text_cost "$shape" "${bytes[$size]}")
    per[$size]=$(awk -v f="$full" -v b="$fixed" -v n="${bytes[$size]}" 'BEGIN { printf "%.3f", (f - b) / n }')
  done
  r=$(ratio "${per[large]}" "${per[small]}")
  echo "| ${shape_label[$shape]} | ${per[small]} | ${per[large]} | $r |"
  within "${per[large]}" "${per[small]}" "$max_text_ratio" || miss "exec_sql on a 100 MB $shape text is ${r}x the cost per byte of a 1 KB one (at most $max_text_ratio)"
done
echo

# Scaling: an existing database that already holds users, plus rows or tables.
scaled() {  # scaled SQL: litedb-setup's count on users + SQL
  rm -f db.sqlite
  "$setup" db.sqlite >/dev/null
  [[ -z $1 ]] || "$sqlite3_shell" -batch -init /dev/null db.sqlite "$1"
  count_instructions "$setup" db.sqlite
}
rows_sql="CREATE TABLE other(i INTEGER PRIMARY KEY, y TEXT);
WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 100000)
INSERT INTO other SELECT i, printf('%.60d', i) FROM c;"
tables_sql=$(for i in $(seq 1 1000); do echo "CREATE TABLE t$i(a INTEGER, b TEXT);"; done)
users_only=$(scaled "")
users_only_size=$(stat -c %s db.sqlite)
rows=$(scaled "$rows_sql")
rows_size=$(stat -c %s db.sqlite)
tables=$(scaled "$tables_sql")
tables_size=$(stat -c %s db.sqlite)
echo "### litedb-setup on an existing database: what the cost grows with"
echo
echo "| database | file size | instructions | × users only |"
echo "|---|---:|---:|---:|"
echo "| users only | $users_only_size | $users_only | 1.000 |"
echo "| + 100,000 rows in another table | $rows_size | $rows | $(ratio "$rows" "$users_only") |"
echo "| + 1,000 other tables | $tables_size | $tables | $(ratio "$tables" "$users_only") |"

echo
# Seconds, not counts, last: the durable commit's directory sync.
"$src/bench/wall.sh" "$build" || failed=1

exit "$failed"
