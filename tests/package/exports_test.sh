#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# What a built liblitedb exports:
#   exports_test.sh LIBRARY...
# a shared library (.so*) must export exactly the class's public operations,
# its constructor and destructor and its class constant: no private helper
# and no thread-local of its own; every defined global symbol of ours in the
# objects of a static one (.a) must be hidden, so that a consumer's shared
# library that links it in re-exports none of it. Not ours: the standard
# library's templates that an unoptimised build instantiates
# (std::operator+, say), with the visibility libstdc++ gives them, as in
# every C++ object.
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
# Mangled names in namespace std.
not_std() { grep -v -E '^_ZN?K?St' || true; }
(($#)) || fail "no library given"
string='std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >'
expected=$(sort -u <<EOF
litedb::SQL_TEXT_FETCH_ALL_TABLE_NAME[abi:cxx11]
litedb::exec_sql($string)
litedb::litedb($string&)
litedb::litedb_open()
litedb::set_busy_timeout(int)
litedb::~litedb()
EOF
)
for lib in "$@"; do
  [[ -f $lib ]] || fail "no $lib"
  case $lib in
    *.a)
      # Defined GLOBAL or WEAK symbols whose visibility is not HIDDEN.
      visible=$(readelf -sW "$lib" |
        awk '($5 == "GLOBAL" || $5 == "WEAK") && $7 != "UND" && $6 != "HIDDEN" {print $8}' |
        not_std)
      [[ -z $visible ]] || fail "$lib: visible symbols: $visible"
      ;;
    *.so*)
      exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | not_std | c++filt | sort -u)
      [[ $exported == "$expected" ]] ||
        fail "$lib exports other than the class's interface:"$'\n'"$(diff <(echo "$expected") <(echo "$exported"))"
      ;;
    *) fail "$lib: neither .a nor .so" ;;
  esac
  echo "exports of ${lib##*/}: ok"
done
