# SPDX-License-Identifier: MIT
#
# Sourced by bench/run.sh and tests/package/debian_test.sh: how both count
# and compare; bench/wall.sh takes its ratio.
#
# count_instructions [--collect=FUNCTION] PROGRAM ARGS...
#   Prints the instructions one run of PROGRAM executes under callgrind (with
#   --collect, only those inside FUNCTION, a callgrind pattern). The run gets
#   an empty environment, so that nothing of the caller's changes the figure,
#   and its output is dropped. A run that fails measures nothing: it prints
#   why and returns 1.
count_instructions() {
  local collect=() log
  if [[ $1 == --collect=* ]]; then
    collect=("--toggle-collect=${1#--collect=}")
    shift
  fi
  log=$(env -i "$(command -v valgrind)" --tool=callgrind --callgrind-out-file=/dev/null \
    "${collect[@]}" "$@" 2>&1 >/dev/null) ||
    { echo "failed under callgrind: $*" >&2; return 1; }
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' <<<"$log"
}

# count_new_and_existing PROGRAM ARGS...
#   Prints, on one line, the instructions of a run on a new database and of
#   one on an existing database that a first run made: the database is the
#   file db.sqlite in the current directory, which ARGS name.
count_new_and_existing() {
  local new existing
  rm -f db.sqlite
  new=$(count_instructions "$@") || return 1
  rm -f db.sqlite
  "$@" >/dev/null || { echo "failed: $*" >&2; return 1; }
  existing=$(count_instructions "$@") || return 1
  echo "$new $existing"
}

# ratio A B: A / B to three places, for a table.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# within A B MAX: A / B is at most MAX, unrounded.
within() { awk -v a="$1" -v b="$2" -v max="$3" 'BEGIN { exit !(a / b <= max) }'; }
