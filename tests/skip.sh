# SPDX-License-Identifier: MIT
#
# Sourced by the scripts whose check needs a tool, a privilege or a package
# the machine may lack:
#   skip WHAT REASON...
# says that WHAT was skipped and why, and exits with $skip_status (0 unless
# the script sets it, as a CTest test does to 77). Under
# LITEDB_STRICT_TESTS=1, which the project's CI sets, it fails instead: a
# CI run must not pass having tested nothing. Not CI=true: GitLab sets that
# in every job, a package build's too, where a skip that says why is what
# Debian's builders expect. The C++ tests follow the same rule
# (testsupport::strict_tests).
skip() {
  local what=$1
  shift
  if [[ ${LITEDB_STRICT_TESTS:-} == 1 ]]; then
    echo "$what: cannot run (LITEDB_STRICT_TESTS=1): $*" >&2
    exit 1
  fi
  echo "$what: skipped: $*"
  exit "${skip_status:-0}"
}
