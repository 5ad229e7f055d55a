# SPDX-License-Identifier: MIT
#
# Sourced by the scripts whose check needs a tool, a privilege or a package
# the machine may lack:
#   skip WHAT REASON...
# says that WHAT was skipped and why, and exits with $skip_status (0 unless
# the script sets it, as a CTest test does to 77). Under CI=true it fails
# instead: a CI run must not pass having tested nothing. The C++ tests
# follow the same rule (testsupport::under_ci).
skip() {
  local what=$1
  shift
  if [[ ${CI:-} == true ]]; then
    echo "$what: cannot run under CI: $*" >&2
    exit 1
  fi
  echo "$what: skipped: $*"
  exit "${skip_status:-0}"
}
