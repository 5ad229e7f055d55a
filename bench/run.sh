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
#   4. how a run's cost grows: with rows, and with tables.
# Exits 1 when a target is missed.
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
cmake --build "$build" -j "$(nproc)" --target litedb-setup litedb_floor insert_count text_cost >/dev/null
cmake -S "$src" -B "$build-portable" -DLITEDB_BUILD_BENCH=ON -DLITEDB_PORTABLE=ON \
  -DBUILD_TESTING=OFF >/dev/null
# Its link warns about dlopen in a static program (SQLite never calls it for
# us), so its output is shown only when it fails.
log=$(cmake --build "$build-portable" -j "$(nproc)" --target litedb-setup litedb_floor 2>&1) ||
  { echo "$log" >&2; echo "bench/run.sh: the portable build failed" >&2; exit 1; }
setup=$build/litedb-setup
floor=$build/bench/litedb_floor
sqlite3_shell=$(command -v sqlite3)
create_sql="CREATE TABLE IF NOT EXISTS users (id INTEGER PRIMARY KEY, name TEXT, age INTEGER);"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# count CMD...: instructions of one run, with an empty environment so that
# nothing of the caller's changes the figure. A run that fails measures
# nothing, so it stops the script.
count() {
  local log
  log=$(env -i "$(command -v valgrind)" --tool=callgrind --callgrind-out-file=/dev/null \
    ${collect:+"--toggle-collect=$collect"} "$@" 2>&1 >/dev/null) ||
    { echo "failed under callgrind: $*" >&2; exit 1; }
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' <<<"$log"
}
collect=""
# on_new / on_existing PROGRAM ARGS...: the database path is the first argument.
on_new() { rm -f db.sqlite; count "$@"; }
on_existing() { rm -f db.sqlite; "$@" >/dev/null; count "$@"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
within() { awk -v r="$1" -v max="$2" 'BEGIN { exit !(r <= max) }'; }

failed=0
miss() { echo "MISSED: $*" >&2; failed=1; }

declare -A new existing
for prog in setup floor shell portable portable_floor; do
  case $prog in
    setup) cmd=("$setup" db.sqlite) ;;
    floor) cmd=("$floor" db.sqlite) ;;
    shell) cmd=("$sqlite3_shell" -batch -init /dev/null db.sqlite "$create_sql") ;;
    portable) cmd=("$build-portable/litedb-setup" db.sqlite) ;;
    portable_floor) cmd=("$build-portable/bench/litedb_floor" db.sqlite) ;;
  esac
  new[$prog]=$(on_new "${cmd[@]}")
  existing[$prog]=$(on_existing "${cmd[@]}")
done

echo "### Whole run, instructions (callgrind)"
echo
echo "| program | new file | × floor | existing file | × floor |"
echo "|---|---:|---:|---:|---:|"
for prog in floor setup shell portable_floor portable; do
  base=floor
  case $prog in
    setup) name="litedb-setup" ;;
    floor) name="floor (bench/floor.c)" ;;
    shell) name="sqlite3 shell" ;;
    portable_floor) name="floor, static (SQLite and C runtime linked in)" base=portable_floor ;;
    portable) name="litedb-setup, -DLITEDB_PORTABLE=ON" base=portable_floor ;;
  esac
  printf '| %s | %s | %s | %s | %s |\n' "$name" \
    "${new[$prog]}" "$(ratio "${new[$prog]}" "${new[$base]}")" \
    "${existing[$prog]}" "$(ratio "${existing[$prog]}" "${existing[$base]}")"
done
echo
for kind in new existing; do
  declare -n figures=$kind
  r=$(ratio "${figures[setup]}" "${figures[floor]}")
  within "$r" "$max_setup_ratio" || miss "litedb-setup on a $kind file is ${r}x the floor (at most $max_setup_ratio)"
  ((figures[setup] < figures[shell])) || miss "litedb-setup on a $kind file is not below the sqlite3 shell"
  r=$(ratio "${figures[portable]}" "${figures[portable_floor]}")
  within "$r" "$max_portable_ratio" || miss "portable litedb-setup on a $kind file is ${r}x its floor (at most $max_portable_ratio)"
done

# exec_sql: the fixed cost (N = 0) is taken off both sides.
declare -A per_insert
for mode in raw litedb; do
  base=$(count "$build/bench/insert_count" "$mode" 0)
  full=$(count "$build/bench/insert_count" "$mode" "$inserts")
  per_insert[$mode]=$(awk -v f="$full" -v b="$base" -v n="$inserts" 'BEGIN { printf "%.1f", (f - b) / n }')
done
exec_r=$(ratio "${per_insert[litedb]}" "${per_insert[raw]}")
echo "### exec_sql, $inserts single-row inserts in one transaction, in memory"
echo
echo "| loop | instructions per insert | × raw |"
echo "|---|---:|---:|"
echo "| raw prepare_v3/step/finalize | ${per_insert[raw]} | 1.000 |"
echo "| litedb::exec_sql | ${per_insert[litedb]} | $exec_r |"
echo
within "$exec_r" "$max_exec_ratio" || miss "exec_sql is ${exec_r}x the raw calls (at most $max_exec_ratio)"

# A long text: exec_sql alone is counted, its fixed cost (no padding) taken
# off, for a text that only litedb reads past the statement and one that
# SQLite compiles whole.
collect='litedb::exec_sql*'
small=1024 large=$((100 << 20))
echo "### exec_sql on a long text, instructions per byte"
echo
echo "| text | 1 KB | 100 MB | 100 MB / 1 KB |"
echo "|---|---:|---:|---:|"
for shape in comment string; do
  base=$(count "$build/bench/text_cost" "$shape" 0)
  for size in small large; do
    full=$(count "$build/bench/text_cost" "$shape" "${!size}")
    declare "per_$size=$(awk -v f="$full" -v b="$base" -v n="${!size}" 'BEGIN { printf "%.3f", (f - b) / n }')"
  done
  r=$(ratio "$per_large" "$per_small")
  case $shape in
    comment) name="statement + comments (SQLite reads them as what follows it)" ;;
    string) name="one statement holding a long string" ;;
  esac
  echo "| $name | $per_small | $per_large | $r |"
  within "$r" "$max_text_ratio" || miss "exec_sql on a 100 MB $shape text is ${r}x the cost per byte of a 1 KB one (at most $max_text_ratio)"
done
echo
collect=""

# Scaling: an existing database that already holds users, plus rows or tables.
scaled() {  # scaled SQL: litedb-setup's count on users + SQL
  rm -f db.sqlite
  "$setup" db.sqlite >/dev/null
  [[ -z $1 ]] || "$sqlite3_shell" -batch -init /dev/null db.sqlite "$1"
  count "$setup" db.sqlite
}
rows_sql="CREATE TABLE other(i INTEGER PRIMARY KEY, y TEXT);
WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 100000)
INSERT INTO other SELECT i, printf('%.60d', i) FROM c;"
tables_sql=$(for i in $(seq 1 1000); do echo "CREATE TABLE t$i(a INTEGER, b TEXT);"; done)
base=$(scaled "")
base_size=$(stat -c %s db.sqlite)
rows=$(scaled "$rows_sql")
rows_size=$(stat -c %s db.sqlite)
tables=$(scaled "$tables_sql")
tables_size=$(stat -c %s db.sqlite)
echo "### litedb-setup on an existing database: what the cost grows with"
echo
echo "| database | file size | instructions | × users only |"
echo "|---|---:|---:|---:|"
echo "| users only | $base_size | $base | 1.000 |"
echo "| + 100,000 rows in another table | $rows_size | $rows | $(ratio "$rows" "$base") |"
echo "| + 1,000 other tables | $tables_size | $tables | $(ratio "$tables" "$base") |"

exit "$failed"
