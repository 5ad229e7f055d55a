# SPDX-License-Identifier: MIT
#
# Sourced by bench/run.sh and tests/package/debian_test.sh.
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
