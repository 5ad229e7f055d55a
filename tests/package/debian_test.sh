#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# Builds the Debian packages from a copy of the tracked tree, checks them
# with lintian (no error, no warning) and hardening-check, installs them on
# this system, runs the installed command, builds a CMake and a pkg-config
# consumer against liblitedb-dev, and purges them again. Needs root; CI
# runs it.
#
#   debian_test.sh SOURCE_DIR
set -euo pipefail
src=$(realpath "$1")
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
packages=(litedb-setup liblitedb1 liblitedb-dev)
work=$(mktemp -d)
fail() { echo "FAIL: $*" >&2; exit 1; }
cleanup() {
  apt-get purge -y -q "${packages[@]}" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

tree=$work/litedb-${version%-*}
mkdir "$tree"
git -C "$src" ls-files -z | (cd "$src" && xargs -0 -r cp --parents -t "$tree")
[[ -f $tree/debian/rules ]] || fail "no debian/ in the tracked tree"
(cd "$tree" && dpkg-buildpackage -b -us -uc >"$work/build.log" 2>&1) ||
  { tail -n 40 "$work/build.log" >&2; fail "dpkg-buildpackage"; }

debs=()
for p in "${packages[@]}"; do
  debs+=("$work/${p}_${version}_$(dpkg --print-architecture).deb")
  [[ -f ${debs[-1]} ]] || fail "no package ${debs[-1]##*/}"
done
lintian --fail-on error,warning "${debs[@]}"

dpkg-deb -x "${debs[0]}" "$work/x"
# Debian 12 links every program with C start files that carry no CET marks,
# so no program built on it passes the control-flow check; its own don't.
hardening-check --nocfprotection "$work/x/usr/bin/litedb-setup"

dpkg-deb -f "${debs[2]}" Depends | grep -q "liblitedb1 (= $version)" ||
  fail "liblitedb-dev does not depend on liblitedb1 (= $version)"
dpkg-deb -c "${debs[1]}" | grep -q '/liblitedb\.so\.1 ' || fail "no liblitedb.so.1"

apt-get install -y -q "${debs[@]}" >/dev/null
out=$(cd "$work" && litedb-setup installed.db)
[[ $out == $'Sucess open database\nsuccess create table user' ]] ||
  fail "installed litedb-setup printed [$out]"

# What a run of the packaged command costs (shared liblitedb, shared C++
# runtime, immediate binding), for the README beside the source build's.
if command -v valgrind >/dev/null; then
  count() {
    (cd "$work" && env -i "$(command -v valgrind)" --tool=callgrind \
      --callgrind-out-file=/dev/null /usr/bin/litedb-setup cost.db 2>&1 >/dev/null) |
      sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
  }
  rm -f "$work/cost.db"
  new=$(count)
  echo "packaged litedb-setup: $new instructions on a new file, $(count) on an existing one"
fi

# liblitedb-dev holds both libraries: the shared one by default, the static
# one on request.
for kind in shared static; do
  cmake -S "$src/tests/package/consumer" -B "$work/cmake-$kind" -DLITEDB_HOW=package \
    -Dlitedb_SHARED_LIBS="$([[ $kind == shared ]] && echo ON || echo OFF)" >/dev/null
  cmake --build "$work/cmake-$kind" -j 2 >/dev/null
done
readelf -d "$work/cmake-shared/consumer" | grep -q 'NEEDED.*liblitedb\.so\.1' ||
  fail "the default CMake consumer does not link liblitedb.so.1"
! readelf -d "$work/cmake-static/consumer" | grep -q 'liblitedb' ||
  fail "litedb_SHARED_LIBS=OFF still links liblitedb.so.1"
# shellcheck disable=SC2046
c++ -std=c++17 "$src/tests/package/consumer/main.cpp" \
  "$src/tests/package/consumer/plugin.cpp" $(pkg-config --cflags --libs litedb) \
  -o "$work/pc-consumer"
for exe in "$work"/cmake-*/consumer "$work"/cmake-*/consumer_via_plugin "$work/pc-consumer"; do
  [[ $("$exe" "$work/consumer.db") == "consumer ok" ]] || fail "$exe"
done

apt-get purge -y -q "${packages[@]}" >/dev/null
for f in /usr/bin/litedb-setup /usr/include/litedb; do
  [[ ! -e $f ]] || fail "$f left after purge"
done
echo "debian packages: built, lintian clean, installed, used and purged"
