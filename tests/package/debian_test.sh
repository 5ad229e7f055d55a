#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# The Debian packages as a sponsor and a user meet them. From a clean clone
# it builds the source package and the binaries with README.source's
# command, the upstream suite running at build time; checks that
# `debian/rules clean` leaves the tree as it was and a second build there,
# under a faked clock (faketime, as reprotest's time variation), passes the
# suite again; has reprotest build the binaries twice with the path, time,
# umask, locales and timezone varied and find them bit-identical; runs lintian
# (-I --pedantic shown, errors and warnings fail) on the .changes, dbgsym
# packages included; hardening-check; what the libraries export and load.
# Then it runs the autopkgtests on this system (debian/tests: the installed
# command, and the consumers of liblitedb-dev), installs the packages,
# counts the packaged command's instructions against the floor of a command
# on a shared library of its own, and purges the packages. Needs root; CI
# runs it.
#
#   debian_test.sh SOURCE_DIR
#
# It builds what is committed, with any uncommitted change to a tracked file.
set -euo pipefail
src=$(realpath "$1")
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
packages=(litedb-setup liblitedb1 liblitedb-dev)
max_ratio=1.02  # packaged litedb-setup / the floor on its own library, new and existing file
work=$(mktemp -d)
fail() { echo "FAIL: $*" >&2; exit 1; }
cleanup() {
  apt-get purge -y -q "${packages[@]}" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
for tool in reprotest faketime lintian autopkgtest hardening-check; do
  command -v "$tool" >/dev/null || fail "needs $tool"
done

rev=$(git -C "$src" stash create)
rev=${rev:-HEAD}
# clone DIR: the commit as a clean clone in DIR/litedb.
clone() {
  mkdir -p "$1"
  git clone -q --no-checkout "$src" "$1/litedb"
  git -C "$1/litedb" -c advice.detachedHead=false checkout -q "$rev"
}
# build TREE ARGS...: dpkg-buildpackage ARGS in TREE, its log beside it,
# run under the command in the array `under` where it is set.
under=()
build() {
  (cd "$1" && shift && "${under[@]}" dpkg-buildpackage -j"$(nproc)" "$@") >"$1.log" 2>&1 ||
    { tail -n 40 "$1.log" >&2; fail "dpkg-buildpackage in $1"; }
}
# suite_ran LOG WHEN: the build in LOG ran the whole suite and passed it.
suite_ran() {
  local suite
  suite=$(grep -E '^100% tests passed, 0 tests failed out of [0-9]+' "$1") ||
    fail "the suite did not run $2"
  echo "debian packages: $2, ${suite#100% } ($(grep -c '\*\*\*Skipped' "$1" || true) skipped)"
}

# README.source's command: the orig tarball, then the source package and
# the binaries, with the suite at build time.
tree=$work/a/litedb
clone "$work/a"
(cd "$tree" && git archive --prefix="litedb-${version%-*}/" \
  -o "../litedb_${version%-*}.orig.tar.gz" HEAD ':!debian')
build "$tree" -us -uc
suite_ran "$tree.log" "at build time"
debs=()
for p in "${packages[@]}"; do
  debs+=("$work/a/${p}_${version}_${arch}.deb")
  [[ -f ${debs[-1]} ]] || fail "no package ${debs[-1]##*/}"
done
changes=$work/a/litedb_${version}_${arch}.changes

(cd "$tree" && debian/rules clean >/dev/null)
left=$(git -C "$tree" status --porcelain --ignored)
[[ -z $left ]] || fail "debian/rules clean left: $left"
# The second build, with the suite, under a clock more than a year ahead,
# as reprotest's time variation sets one. faketime_lock raises the lock
# libfaketime shares among the processes under the wrapper, which a child
# a test kills while it starts would otherwise leave taken (see there).
# The files' own times stay true, as there, so that make sees them as they
# are.
mkdir "$work/again" && cp -a "$tree" "$work/again/"
cc -O2 -Wall -Wextra -Werror -pthread -o "$work/faketime_lock" "$src/tests/package/faketime_lock.c"
under=(env NO_FAKE_STAT=1 faketime '+400days+7hours+13minutes' "$work/faketime_lock")
(($("${under[@]}" date +%s) > $(date +%s) + 399 * 86400)) || fail "faketime fakes no clock here"
build "$work/again/litedb" -b -us -uc
under=()
suite_ran "$work/again/litedb.log" "again under a faked clock"

# Debian's check of reproducibility, on its own clone: the variations that
# need no FUSE or namespaces. The suite ran above, under a true clock and a
# faked one; here it would only cost.
clone "$work/r"
(cd "$work/r/litedb" && DEB_BUILD_OPTIONS=nocheck reprotest \
  --variations=build_path,time,umask,locales,timezone --store-dir="$work/r/store" \
  . -- null) >"$work/reprotest.log" 2>&1 ||
  { tail -n 60 "$work/reprotest.log" >&2; fail "reprotest: the builds differ (diffoscope above)"; }
grep -q '^Reproduction successful' "$work/reprotest.log" || fail "reprotest said nothing"
echo "debian packages: reprotest found $(ls "$work/r/store/control"/*.deb | wc -l) .deb files" \
  "bit-identical with build_path, time, umask, locales and timezone varied"

# A lintian older than the Policy the package follows (bookworm's knows 4.6.2
# at most) says newer-standards-version: that tag is tolerated, by name,
# where lintian's own list of Policy releases lacks the package's version,
# and nothing else.
standards=$(sed -n 's/^Standards-Version: //p' "$src/debian/control")
tolerated=()
grep -q "\"version\" : \"${standards//./\\.}\." /usr/share/lintian/data/debian-policy/releases.json ||
  { tolerated=(--suppress-tags newer-standards-version)
    echo "debian packages: lintian knows no Policy $standards: newer-standards-version tolerated"; }
lintian -I -E --pedantic --fail-on error,warning "${tolerated[@]}" "$changes"

dpkg-deb -x "${debs[0]}" "$work/x"
dpkg-deb -x "${debs[1]}" "$work/x"
dpkg-deb -x "${debs[2]}" "$work/x"
libdir=$work/x/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# Debian 12 links every program with C start files that carry no CET marks,
# so no program built on it passes the control-flow check; its own don't.
# Fortify: the only candidates are memcpy calls of std::string, copying the
# path from argv or a short string into its own buffer, where no object size
# is known; _FORTIFY_SOURCE has nothing to check there.
hardening-check --quiet --nocfprotection --nofortify "$work/x/usr/bin/litedb-setup" \
  "$libdir/liblitedb.so.1"
bash "$src/tests/package/exports_test.sh" "$libdir/liblitedb.so.1" "$libdir/liblitedb.a"
grep -q '^Requires.private: sqlite3' "$libdir/pkgconfig/litedb.pc" ||
  fail "liblitedb-dev's litedb.pc is not the shared library's"
setup_dynamic=$(readelf -d "$work/x/usr/bin/litedb-setup")
grep -q 'NEEDED.*\[liblitedb\.so\.1\]' <<<"$setup_dynamic" ||
  fail "the packaged command does not load liblitedb1"
grep -q 'NEEDED.*libstdc++\.so' <<<"$setup_dynamic" ||
  fail "the packaged command does not load the shared C++ runtime"
! grep -qE 'RPATH|RUNPATH' <<<"$setup_dynamic" ||
  fail "the packaged command has a library search path of its own"
readelf -d "$libdir/liblitedb.so.1" | grep -q 'NEEDED.*libsqlite3\.so' ||
  fail "liblitedb1 does not load the shared SQLite"
dpkg-deb -I "${debs[1]}" symbols | grep -q 'litedb_open' || fail "liblitedb1 has no symbols file"

for deb in "${debs[0]}" "${debs[2]}"; do
  dpkg-deb -f "$deb" Depends | grep -q "liblitedb1 (= $version)" ||
    fail "${deb##*/} does not depend on liblitedb1 (= $version)"
done
dpkg-deb -c "${debs[1]}" | grep -q '/liblitedb\.so\.1 ' || fail "no liblitedb.so.1"

# The autopkgtests, with the packages just built, on this system: the
# installed command, and CMake, pkg-config and Meson consumers of
# liblitedb-dev. What follows checks only what they do not.
autopkgtest "$changes" -- null >"$work/autopkgtest.log" 2>&1 ||
  { tail -n 40 "$work/autopkgtest.log" >&2; fail "autopkgtest"; }
(($(sed -n '/@@@ summary/,$p' "$work/autopkgtest.log" | grep -cE '^(command|consumer) +PASS') == 2)) ||
  fail "the autopkgtests did not both pass"

apt-get install -y -q "${debs[@]}" >/dev/null

# What a run of the packaged command costs, against the same SQLite calls
# (bench/floor.c) built with the package's flags: made inside a shared
# library of its own, whose one entry point the program calls, beside the
# shared C++ runtime, as the command runs on liblitedb1 (the floor of a
# command on its own library); in the program, beside the C++ runtime (the
# binding of libstdc++ costs every start about 1.7 M instructions, which
# is why the packaged command costs more than the sqlite3 shell); and in C
# alone.
if command -v valgrind >/dev/null; then
  # shellcheck source=bench/callgrind.sh
  source "$src/bench/callgrind.sh"
  # The maintainer's options debian/rules sets (immediate binding among
  # them), and the build type debhelper gives CMake.
  DEB_BUILD_MAINT_OPTIONS=$(sed -n 's/^export DEB_BUILD_MAINT_OPTIONS = //p' "$src/debian/rules")
  export DEB_BUILD_MAINT_OPTIONS
  [[ $(dpkg-buildflags --get LDFLAGS) == *-Wl,-z,now* ]] ||
    fail "the floors would not bind at start as the package does"
  CFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)" \
    LDFLAGS=$(dpkg-buildflags --get LDFLAGS) \
    cmake -S "$src" -B "$work/floor" -DCMAKE_BUILD_TYPE=None -DLITEDB_BUILD_BENCH=ON \
    -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$work/floor" --target litedb_floor litedb_floor_cxx litedb_floor_shared >/dev/null
  create_sql=$(<"$work/floor/create_users.sql")
  declare -A figure=()
  for prog in packaged floor_shared floor_cxx floor shell; do
    case $prog in
      packaged) cmd=(/usr/bin/litedb-setup db.sqlite) ;;
      floor*) cmd=("$work/floor/bench/litedb_$prog" db.sqlite) ;;
      shell) cmd=("$(command -v sqlite3)" -batch -init /dev/null db.sqlite "$create_sql") ;;
    esac
    counts=$(cd "$work" && count_new_and_existing "${cmd[@]}")
    read -r "figure[$prog:new]" "figure[$prog:existing]" <<<"$counts"
  done
  for kind in new existing; do
    echo "packaged litedb-setup, $kind file: ${figure[packaged:$kind]} instructions," \
      "$(ratio "${figure[packaged:$kind]}" "${figure[floor_shared:$kind]}")x the floor on its own" \
      "library (${figure[floor_shared:$kind]}); C++ floor ${figure[floor_cxx:$kind]}," \
      "C floor ${figure[floor:$kind]}, sqlite3 shell ${figure[shell:$kind]}"
    within "${figure[packaged:$kind]}" "${figure[floor_shared:$kind]}" "$max_ratio" ||
      fail "packaged litedb-setup is over ${max_ratio}x the floor on its own library on a $kind file"
  done
fi

apt-get purge -y -q "${packages[@]}" >/dev/null
for f in /usr/bin/litedb-setup /usr/include/litedb; do
  [[ ! -e $f ]] || fail "$f left after purge"
done
echo "debian packages: reproducible, lintian clean, tested, installed, used and purged"
