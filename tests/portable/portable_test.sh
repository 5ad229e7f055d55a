#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# Checks the self-contained litedb-setup of a -DLITEDB_PORTABLE=ON build
# against the default one:
#   - it has no NEEDED entry at all;
#   - the SQLite linked into it (Debian's libsqlite3.a, linked the same way
#     into a small program) has the system library's compile options;
#   - on a new and on an existing database it makes the same durable system
#     calls: opens (flags), locks, writes, syncs and unlinks of the database
#     and its journal, in the same order.
#
#   portable_test.sh PORTABLE_BUILD_DIR DEFAULT_LITEDB_SETUP
set -euo pipefail
build=$(realpath "$1")
default=$(realpath "$2")
portable=$build/litedb-setup
work=$(realpath "$(mktemp -d)")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in strace sqlite3 readelf; do
  command -v "$tool" >/dev/null || fail "needs $tool"
done

needed=$(readelf -d "$portable" | grep NEEDED || true)
[[ -z $needed ]] || fail "portable litedb-setup needs shared libraries: $needed"

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
sqlite_a=$(cache LITEDB_SQLITE3_STATIC) zlib_a=$(cache LITEDB_ZLIB_STATIC)
[[ -f $sqlite_a && -f $zlib_a ]] || fail "$build is not a portable build"
cc -static -o "$work/options" "$(dirname "$0")/sqlite_options.c" "$sqlite_a" "$zlib_a" -lm
diff <("$work/options" | sort) <(sqlite3 :memory: 'PRAGMA compile_options' | sort) ||
  fail "the static SQLite's compile options differ from the system library's"

# The durable calls on files in the work directory, with descriptors
# replaced by the names they were opened with.
durable() {  # durable EXE: trace one run on db.sqlite in $work
  (cd "$work" && strace -f -qq -o "$work/trace" \
    -e trace=open,openat,fcntl,write,pwrite64,fsync,fdatasync,unlink,close \
    "$1" db.sqlite >/dev/null)
  WORK=$work perl -ne '
    BEGIN { $w = $ENV{WORK} }
    if (/openat\(AT_FDCWD, "([^"]*)", ([A-Z_|]+).*\) = (\d+)/) {
      my ($path, $flags, $n) = ($1, $2, $3);
      if ($path eq $w || index($path, "$w/") == 0) {
        $path = substr($path, length $w) || "/";
        $fd{$n} = $path;
        print "open $path $flags\n";
      }
    } elsif (/(fcntl|pwrite64|write|fsync|fdatasync|close)\((\d+)(.*)/ && exists $fd{$2}) {
      my ($call, $name, $rest) = ($1, $fd{$2}, $3);
      if ($call eq "close") { delete $fd{$2} }
      elsif ($call eq "fcntl") {
        print "lock $name $1 $2 $3\n"
          if $rest =~ /F_SETLK.*l_type=(\w+).*l_start=(\d+), l_len=(\d+)/;
      } elsif ($call eq "pwrite64" || $call eq "write") {
        print "$call $name $1\n" if $rest =~ /, (\d+(?:, \d+)?)\) = /;
      } else { print "$call $name\n" }
    } elsif (/unlink\("\Q$w\E([^"]*)"\)/) { print "unlink $1\n" }
  ' "$work/trace"
}

for kind in new existing; do
  rm -f "$work/db.sqlite"
  [[ $kind == new ]] || "$default" "$work/db.sqlite" >/dev/null
  cp "$work/db.sqlite" "$work/seed" 2>/dev/null || true
  durable "$default" >"$work/default.$kind"
  rm -f "$work/db.sqlite"
  [[ $kind == new ]] || cp "$work/seed" "$work/db.sqlite"
  durable "$portable" >"$work/portable.$kind"
  [[ -s $work/default.$kind ]] || fail "no durable calls traced, $kind file"
  diff "$work/default.$kind" "$work/portable.$kind" ||
    fail "durable calls differ, $kind file"
  echo "portable: $(wc -l <"$work/default.$kind") durable calls alike, $kind file"
done
echo "portable: no NEEDED, SQLite options as the system's, durable calls alike"
