#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# The Debian packages as a packager and a user meet them. From two clean
# clones, in directories whose paths differ in length, it builds the source
# package and the binaries with README.source's command and checks that the
# .deb files are bit-identical; that `debian/rules clean` leaves the tree as
# it was and a second build there works; lintian (no error, no warning) on
# the binaries and the source package; hardening-check; what the libraries
# export. Then it runs the autopkgtests on this system, installs the
# packages, counts the packaged command's instructions against the floor
# and the sqlite3 shell, builds CMake, pkg-config and Meson consumers
# against liblitedb-dev, and purges the packages. Needs root; CI runs it.
#
#   debian_test.sh SOURCE_DIR
#
# It builds what is committed, with any uncommitted change to a tracked file.
set -euo pipefail
src=$(realpath "$1")
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
packages=(litedb-setup liblitedb1 liblitedb-dev)
max_ratio=1.05  # packaged litedb-setup / floor, new and existing file
work=$(mktemp -d)
fail() { echo "FAIL: $*" >&2; exit 1; }
cleanup() {
  apt-get purge -y -q "${packages[@]}" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

rev=$(git -C "$src" stash create)
rev=${rev:-HEAD}
# clone DIR: the commit as a clean clone in DIR/litedb.
clone() {
  mkdir -p "$1"
  git clone -q --no-checkout "$src" "$1/litedb"
  git -C "$1/litedb" -c advice.detachedHead=false checkout -q "$rev"
}
# build TREE ARGS...: dpkg-buildpackage ARGS in TREE, its log beside it.
build() {
  (cd "$1" && shift && dpkg-buildpackage "$@") >"$1.log" 2>&1 ||
    { tail -n 40 "$1.log" >&2; fail "dpkg-buildpackage in $1"; }
}

short=$work/a long=$work/a-directory-whose-path-is-longer
for dir in "$short" "$long"; do
  clone "$dir"
  # README.source's command: the orig tarball, then the build.
  (cd "$dir/litedb" && git archive --prefix="litedb-${version%-*}/" \
    -o "../litedb_${version%-*}.orig.tar.gz" HEAD ':!debian')
  build "$dir/litedb" -us -uc
done
debs=()
for p in "${packages[@]}"; do
  debs+=("$long/${p}_${version}_${arch}.deb")
  [[ -f ${debs[-1]} ]] || fail "no package ${debs[-1]##*/}"
done
for deb in "$long"/*.deb; do
  cmp -s "$deb" "$short/${deb##*/}" || fail "${deb##*/} differs between the two builds"
done
echo "debian packages: $(ls "$long"/*.deb | wc -l) .deb files bit-identical from two trees"

(cd "$short/litedb" && debian/rules clean >/dev/null)
left=$(git -C "$short/litedb" status --porcelain --ignored)
[[ -z $left ]] || fail "debian/rules clean left: $left"
build "$short/litedb" -b -us -uc

lintian --fail-on error,warning "${debs[@]}" "$long/litedb_${version}.dsc"

dpkg-deb -x "${debs[0]}" "$work/x"
dpkg-deb -x "${debs[1]}" "$work/x"
dpkg-deb -x "${debs[2]}" "$work/x"
libdir=$work/x/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# Debian 12 links every program with C start files that carry no CET marks,
# so no program built on it passes the control-flow check; its own don't.
# Fortify: the command holds the static libstdc++ and libgcc, whose memcpy,
# read, sprintf and the like are not fortified; liblitedb's one memcpy is
# std::string's move copying a short string into its own buffer, where no
# object size is known. _FORTIFY_SOURCE has nothing to check in either.
hardening-check --quiet --nocfprotection --nofortify "$work/x/usr/bin/litedb-setup" \
  "$libdir/liblitedb.so.1"
bash "$src/tests/package/exports_test.sh" "$libdir/liblitedb.so.1" "$libdir/liblitedb.a"
grep -q '^Requires.private: sqlite3' "$libdir/pkgconfig/litedb.pc" ||
  fail "liblitedb-dev's litedb.pc is not the shared library's"
readelf -d "$work/x/usr/bin/litedb-setup" | grep -q 'NEEDED.*libstdc++' &&
  fail "the packaged command loads the shared libstdc++"
readelf -d "$work/x/usr/bin/litedb-setup" | grep -q 'NEEDED.*libsqlite3\.so' ||
  fail "the packaged command does not load the shared SQLite"

dpkg-deb -f "${debs[0]}" Static-Built-Using | grep -q '^gcc-' ||
  fail "litedb-setup has no Static-Built-Using for the C++ runtime"
dpkg-deb -f "${debs[2]}" Depends | grep -q "liblitedb1 (= $version)" ||
  fail "liblitedb-dev does not depend on liblitedb1 (= $version)"
dpkg-deb -c "${debs[1]}" | grep -q '/liblitedb\.so\.1 ' || fail "no liblitedb.so.1"

# The autopkgtests, with the packages just built, on this system.
autopkgtest "$long/litedb_${version}_${arch}.changes" -- null >"$work/autopkgtest.log" 2>&1 ||
  { tail -n 40 "$work/autopkgtest.log" >&2; fail "autopkgtest"; }
sed -n '/@@@ summary/,$p' "$work/autopkgtest.log" | grep -E '^(command|consumer) +PASS' ||
  fail "the autopkgtests did not both pass"

apt-get install -y -q "${debs[@]}" >/dev/null
out=$(cd "$work" && litedb-setup installed.db)
[[ $out == $'Sucess open database\nsuccess create table user' ]] ||
  fail "installed litedb-setup printed [$out]"

# What a run of the packaged command costs, against the floor built as
# bench/run.sh builds it and the sqlite3 shell.
if command -v valgrind >/dev/null; then
  cmake -S "$src" -B "$work/floor" -DLITEDB_BUILD_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$work/floor" --target litedb_floor >/dev/null
  # shellcheck source=bench/callgrind.sh
  source "$src/bench/callgrind.sh"
  create_sql="CREATE TABLE IF NOT EXISTS users (id INTEGER PRIMARY KEY, name TEXT, age INTEGER);"
  for kind in new existing; do
    declare -A figure=()
    for prog in packaged floor shell; do
      case $prog in
        packaged) cmd=(/usr/bin/litedb-setup cost.db) ;;
        floor) cmd=("$work/floor/bench/litedb_floor" cost.db) ;;
        shell) cmd=("$(command -v sqlite3)" -batch -init /dev/null cost.db "$create_sql") ;;
      esac
      rm -f "$work/cost.db"
      [[ $kind == new ]] || (cd "$work" && "${cmd[@]}" >/dev/null)
      figure[$prog]=$(cd "$work" && count_instructions "${cmd[@]}")
    done
    ratio=$(awk -v a="${figure[packaged]}" -v b="${figure[floor]}" 'BEGIN { printf "%.3f", a / b }')
    echo "packaged litedb-setup, $kind file: ${figure[packaged]} instructions," \
      "${ratio}x the floor (${figure[floor]}); sqlite3 shell ${figure[shell]}"
    awk -v r="$ratio" -v max="$max_ratio" 'BEGIN { exit !(r <= max) }' ||
      fail "packaged litedb-setup is ${ratio}x the floor on a $kind file (at most $max_ratio)"
    ((figure[packaged] < figure[shell])) ||
      fail "packaged litedb-setup is not below the sqlite3 shell on a $kind file"
  done
fi

# liblitedb-dev holds both libraries: the shared one by default, the static
# one on request.
consumer=$src/tests/package/consumer
for kind in shared static; do
  cmake -S "$consumer" -B "$work/cmake-$kind" -DLITEDB_HOW=package \
    -Dlitedb_SHARED_LIBS="$([[ $kind == shared ]] && echo ON || echo OFF)" >/dev/null
  cmake --build "$work/cmake-$kind" -j 2 >/dev/null
done
readelf -d "$work/cmake-shared/consumer" | grep -q 'NEEDED.*liblitedb\.so\.1' ||
  fail "the default CMake consumer does not link liblitedb.so.1"
! readelf -d "$work/cmake-static/consumer" | grep -q 'liblitedb' ||
  fail "litedb_SHARED_LIBS=OFF still links liblitedb.so.1"
! nm -D --defined-only "$work/cmake-static/libconsumer_plugin.so" | c++filt | grep -q 'litedb::' ||
  fail "a plugin linking liblitedb.a re-exports it"
# shellcheck disable=SC2046
c++ -std=c++17 "$consumer/main.cpp" "$consumer/plugin.cpp" $(pkg-config --cflags --libs litedb) \
  -o "$work/pc-consumer"
# Meson through pkg-config: the shared library, and the static one with
# prefer_static (SQLite's own .pc then asks for zlib).
meson setup "$work/meson" "$consumer" >/dev/null
meson setup "$work/meson-static" "$consumer" -Dprefer_static=true >/dev/null
for b in meson meson-static; do ninja -C "$work/$b" >/dev/null; done
! readelf -d "$work/meson-static/consumer" | grep -q 'liblitedb' ||
  fail "Meson's prefer_static still links liblitedb.so.1"
for exe in "$work"/cmake-*/consumer "$work"/cmake-*/consumer_via_plugin "$work/pc-consumer" \
  "$work"/meson*/consumer; do
  [[ $("$exe" "$work/consumer.db") == "consumer ok" ]] || fail "$exe"
done

apt-get purge -y -q "${packages[@]}" >/dev/null
for f in /usr/bin/litedb-setup /usr/include/litedb; do
  [[ ! -e $f ]] || fail "$f left after purge"
done
echo "debian packages: reproducible, lintian clean, tested, installed, used and purged"
