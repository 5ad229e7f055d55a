#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# Runs of litedb-setup that meet on one file, as a Markdown table of exit
# statuses and wall times:
#   1. bursts of 2, 8 and 32 runs released at one instant on a new path, an
#      empty file, a WAL database without `users` and one with it;
#   2. runs one after another beside a writer that commits rows in a loop,
#      on a rollback-journal and on a WAL database holding `users`;
#   3. bursts of 8 beside a writer that commits back to back, with no pause,
#      on a rollback-journal and on a WAL database without `users`.
# Figures only, no targets, and CI does not run it. It fails on a fault: an
# exit status other than 0 and 255, messages that are not one of the
# command's outcomes (tests/expected.sh), exit 0 without `users`, a file
# that fails PRAGMA integrity_check, or more than one table named users.
#
#   bench/burst.sh [LITEDB_SETUP] [TRIALS]
#
# LITEDB_SETUP defaults (also when empty) to the quick start's
# build/litedb-setup, configured and built here. Each row is TRIALS trials
# (default 10), each on a fresh file.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
trials=${2:-10}
bursts=(2 8 32)
serial_runs=200  # a trial beside the writer
timeout_ms=5000  # the sqlite3 shells' own: the writer's, the checks'

die() {
  echo "bench/burst.sh: $*" >&2
  exit 1
}
[[ $trials =~ ^[1-9][0-9]*$ ]] || die "TRIALS must be a positive integer, not '$trials'"
command -v sqlite3 >/dev/null || die "needs sqlite3"
if [[ -n ${1:-} ]]; then
  setup=$(realpath "$1")
else
  cmake -S "$src" -B "$src/build" >/dev/null
  cmake --build "$src/build" -j "$(nproc)" --target litedb-setup >/dev/null
  setup=$src/build/litedb-setup
fi
[[ -x $setup ]] || die "$setup is not an executable"

# shellcheck source=tests/expected.sh
source "$src/tests/expected.sh"
nl=$'\n'
# "EXIT|STDOUT|STDERR" of each outcome of a run given a path.
# A run that lost the race for the write lock to one that made users finds
# it made: exit 0 after the class's line.
declare -A outcome_of=(
  ["0|$expected_opened$nl$expected_created$nl|"]=created
  ["0|$expected_opened$nl$expected_created$nl|$expected_step_failed$nl"]=found
  ["0|$expected_opened$nl$expected_created$nl|$expected_prepare_failed$nl"]=found
  ["255||$expected_open_failed$nl"]=open
  ["255|$expected_opened$nl|$expected_prepare_failed$nl$expected_create_failed$nl"]=prepare
  ["255|$expected_opened$nl|$expected_step_failed$nl$expected_create_failed$nl"]=step
)

work=$(mktemp -d)
trial=$work/trial
db=$trial/db.sqlite
writer=0
# On the way out, also cut short: the runs of a burst are let through its
# gate, held open, and waited for (killed, they would leave their command
# running in $work), and the writer is stopped.
cleanup() {
  if ((writer > 0)); then kill "$writer" 2>/dev/null || true; fi
  if [[ -p $trial/gate ]]; then exec 9<>"$trial/gate"; fi
  wait
  rm -rf "$work"
}
trap cleanup EXIT

sql() { sqlite3 -batch -init /dev/null -bail "$@"; }

faults=0
fault() {
  echo "FAULT: $*" >&2
  faults=$((faults + 1))
}

# A fresh $db of a kind, in a fresh $trial.
fresh() {
  rm -rf "$trial"
  mkdir "$trial"
  case $1 in
    new) ;;
    empty) : >"$db" ;;
    journal) sql "$db" "CREATE TABLE other(x)" ;;
    wal | wal_users)
      [[ $(sql "$db" "PRAGMA journal_mode=WAL; CREATE TABLE other(x)") == wal ]] ||
        die "sqlite3 did not put $db in WAL mode"
      ;;
    journal_users) sql "$db" "CREATE TABLE other(x)" ;;
    *) die "no kind of file $1" ;;
  esac
  if [[ $1 == *_users ]]; then
    "$setup" "$db" >/dev/null || die "$setup could not prepare a $1 file"
  fi
}

# Sets users_tables to how many tables named users $db holds (none when
# there is no file), checking first that it is intact.
count_users() {
  local report
  users_tables=0
  [[ -e $db ]] || return 0
  report=$(sql "$db" ".timeout $timeout_ms" "PRAGMA integrity_check" \
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'users' COLLATE NOCASE") ||
    die "sqlite3 could not read $db"
  [[ ${report%"$nl"*} == ok ]] || fault "integrity_check: ${report%"$nl"*}"
  users_tables=${report##*"$nl"}
  ((users_tables <= 1)) || fault "$users_tables tables named users"
}

# Figures of the row being measured.
new_row() {
  runs=0 exited_0=0 failed=0 no_users=0 longest_us=0
  declare -gA by_outcome=([open]=0 [prepare]=0 [step]=0) others=()
}

# tally RC OUT_FILE ERR_FILE MICROSECONDS: one run's outcome, counted.
tally() {
  local out='' err='' what
  IFS= read -r -d '' out <"$2" || true
  IFS= read -r -d '' err <"$3" || true
  runs=$((runs + 1))
  (($4 <= longest_us)) || longest_us=$4
  if (($1 != 0 && $1 != 255)); then
    others[$1]=$((${others[$1]:-0} + 1))
    fault "exit $1, out ${out@Q}, err ${err@Q}"
    return
  fi
  what=${outcome_of["$1|$out|$err"]:-}
  case $what in
    created | found) exited_0=$((exited_0 + 1)) ;;
    open | prepare | step) by_outcome[$what]=$((by_outcome[$what] + 1)) ;;
    *) fault "not an outcome of the command: exit $1, out ${out@Q}, err ${err@Q}" ;;
  esac
}

# Ends a trial on a file of KIND: its failed runs count as such when users
# is there afterwards, and the trial counts when it is not.
close_trial() {
  local failed_here=$((by_outcome[open] + by_outcome[prepare] + by_outcome[step] - failed_before))
  count_users
  if ((users_tables == 1)); then
    failed=$((failed + failed_here))
  elif [[ $1 == *_users ]]; then
    fault "users gone from a $1 file"
  else
    no_users=$((no_users + 1))
    ((exited_0 == exited_0_before)) || fault "exit 0, and no users afterwards"
  fi
}

# Starts a trial on a fresh file of KIND.
open_trial() {
  fresh "$1"
  failed_before=$((by_outcome[open] + by_outcome[prepare] + by_outcome[step]))
  exited_0_before=$exited_0
}

# A burst's run: waits at the gate (opening the FIFO until someone opens it
# for writing), then runs once and leaves "EXIT START END" in $trial/I.
burst_run() {
  local rc=0 start
  exec 3<"$trial/gate"
  exec 3<&-
  start=$EPOCHREALTIME
  "$setup" "$db" >"$trial/$1.out" 2>"$trial/$1.err" || rc=$?
  echo "$rc ${start/./} ${EPOCHREALTIME/./}" >"$trial/$1"
}

# Returns once every run of the burst is blocked opening the gate: one that
# got there after the opening would miss it and wait for ever.
await_gate() {
  local pid chan blocked deadline=$((SECONDS + 30))
  while :; do
    blocked=0
    for pid in "${pids[@]}"; do
      chan=''
      { read -r chan <"/proc/$pid/wchan"; } 2>/dev/null || true
      [[ $chan != wait_for_partner ]] || blocked=$((blocked + 1))
    done
    ((blocked < ${#pids[@]})) || return 0
    ((SECONDS < deadline)) || die "the runs never all blocked at the gate (wchan: $chan)"
    sleep 0.001
  done
}

declare -A starts_us  # by burst size: when each run started after its release
# burst N: one trial of N runs released together on $db.
burst() {
  local n=$1 i pid last=0 release gate rc start end pids=()
  mkfifo "$trial/gate"
  for ((i = 0; i < n; i++)); do
    burst_run "$i" &
    pid=$!
    ((pid > 0 && pid != last)) || die "could not start a run"
    pids+=("$pid")
    last=$pid
  done
  await_gate
  release=${EPOCHREALTIME/./}
  # Opened for reading too, so that it cannot block: a writer's open wakes
  # every reader blocked in theirs at once.
  exec {gate}<>"$trial/gate"
  exec {gate}>&-
  for pid in "${pids[@]}"; do wait "$pid" || die "a run's shell failed"; done
  for ((i = 0; i < n; i++)); do
    read -r rc start end <"$trial/$i"
    ((start >= release)) || die "a run started before the release"
    starts_us[$n]+="$((start - release)) "
    tally "$rc" "$trial/$i.out" "$trial/$i.err" $((end - start))
  done
}

# Starts the writer on $db: a sqlite3 shell committing a row into `other`
# per transaction, each statement on its own line so that one lost to its
# timeout stops nothing (a failed COMMIT is retried by the next one). It
# pauses between commits (`sleep 0.001` through its .shell), as a program
# does between its transactions: one that never lets go keeps readers of a
# rollback-journal database out for seconds, whatever their timeout. With
# "busy", it does not pause.
start_writer() {
  local deadline=$((SECONDS + 30)) pause=$'\n.shell sleep 0.001'
  [[ ${1:-} != busy ]] || pause=''
  sqlite3 -batch -init /dev/null "$db" \
    < <(echo ".timeout $timeout_ms"
        yes $'BEGIN IMMEDIATE;\nINSERT INTO other VALUES (1);\nCOMMIT;'"$pause") \
    >/dev/null 2>>"$work/writer.err" &
  writer=$!
  ((writer > 0)) || die "could not start the writer"
  writer_started=${EPOCHREALTIME/./}
  local rows=0
  # A writer that never pauses can keep this read out of a rollback-journal
  # database: it then tries again.
  until rows=$(sql "$db" ".timeout $timeout_ms" "SELECT count(*) FROM other" 2>/dev/null) &&
    ((rows > 0)); do
    ((SECONDS < deadline)) || die "the writer committed nothing"
    sleep 0.001
  done
}

stop_writer() {
  local pid=$writer rc=0
  writer=0
  ((pid > 0)) || die "no writer to stop"
  kill -0 "$pid" 2>/dev/null || die "the writer stopped by itself"
  kill "$pid"
  wait "$pid" || rc=$?
  ((rc == 128 + 15)) || die "the writer ended with $rc, not by SIGTERM"
  writer_us=$((writer_us + ${EPOCHREALTIME/./} - writer_started))
}

writer_rows=0 writer_us=0
# beside_writer: one trial of runs one after another on $db while the
# writer commits.
beside_writer() {
  local i rc start end
  start_writer
  for ((i = 0; i < serial_runs; i++)); do
    rc=0
    start=${EPOCHREALTIME/./}
    "$setup" "$db" >"$trial/out" 2>"$trial/err" || rc=$?
    end=${EPOCHREALTIME/./}
    tally "$rc" "$trial/out" "$trial/err" $((end - start))
  done
  stop_writer
  writer_rows=$((writer_rows + $(sql "$db" ".timeout $timeout_ms" "SELECT count(*) FROM other")))
}

# burst_beside_busy_writer N: one trial of N runs released together on $db
# while a writer commits back to back.
burst_beside_busy_writer() {
  start_writer busy
  burst "$1"
  stop_writer
  writer_rows=$((writer_rows + $(sql "$db" ".timeout $timeout_ms" "SELECT count(*) FROM other")))
}

declare -A label=(
  [new]="a new path"
  [empty]="an empty file"
  [wal]="WAL database without \`users\`"
  [wal_users]="WAL database with \`users\`"
  [journal_users]="rollback-journal database with \`users\`"
  [journal]="rollback-journal database without \`users\`"
)

ms() { printf '%d.%d' $(($1 / 1000)) $(($1 % 1000 / 100)); }
# row KIND WHO: prints the row measured, WHO in the runs' column.
row() {
  local status list=''
  for status in "${!others[@]}"; do list+="${list:+, }$status (${others[$status]}×)"; done
  local absent="$no_users of $trials"
  [[ $1 != *_users ]] || absent="— (there before)"
  printf '| %s | %s | %s of %s | %s | %s / %s / %s | %s | %s |\n' "${label[$1]}" "$2" \
    "$failed" "$runs" "$absent" "${by_outcome[open]}" "${by_outcome[prepare]}" \
    "${by_outcome[step]}" "$(ms "$longest_us")" "${list:-none}"
}

echo "### litedb-setup on one file at once (trials a row: $trials; files on $(stat -f -c %T "$work"))"
echo
echo "| file | simultaneous runs | runs that exit 255 although \`users\` exists afterwards | trials in which no run created \`users\` | runs that exit 255, by message: open / prepare / step | longest run, ms | other exit statuses |"
echo "|---|---:|---:|---:|---:|---:|---|"
for kind in new empty wal wal_users; do
  for n in "${bursts[@]}"; do
    new_row
    for ((t = 0; t < trials; t++)); do
      open_trial "$kind"
      burst "$n"
      close_trial "$kind"
    done
    row "$kind" "$n"
  done
done
for kind in journal_users wal_users; do
  new_row
  for ((t = 0; t < trials; t++)); do
    open_trial "$kind"
    beside_writer
    close_trial "$kind"
  done
  row "$kind" "1, $serial_runs in a row beside a writer"
done
for kind in journal wal; do
  new_row
  for ((t = 0; t < trials; t++)); do
    open_trial "$kind"
    burst_beside_busy_writer 8
    close_trial "$kind"
  done
  row "$kind" "8 beside a writer committing back to back"
done
echo
lost=0
[[ ! -s $work/writer.err ]] || lost=$(wc -l <"$work/writer.err")
# "MEDIAN / LATEST" of the microseconds given, in milliseconds.
median_latest() {
  local -a v
  mapfile -t v < <(printf '%s\n' "$@" | sort -n)
  echo "$(ms "${v[(${#v[@]} - 1) / 2]}") / $(ms "${v[-1]}")"
}
starts=''
# shellcheck disable=SC2086  # a list of numbers
for n in "${bursts[@]}"; do starts+="${starts:+, }$(median_latest ${starts_us[$n]}) ms for $n"; done
echo "When the runs of a burst started after its release, median / latest: $starts runs. The writer committed" \
  "$((writer_rows * 1000000 / writer_us)) rows a second ($writer_rows in all) and lost $lost" \
  "statements to its own $timeout_ms ms timeout."
((faults == 0)) || die "$faults faults"
