#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# Checks the installed package the way its users meet it.
#   package_test.sh cmake|pkgconfig|deb BUILD_DIR SOURCE_DIR CXX [CXXFLAGS]
# cmake:     install, then build and run a consumer with find_package.
# pkgconfig: install, move the tree, then build and run with pkg-config.
# deb:       cpack a .deb, check its fields and files, install it into a
#            scratch root with dpkg --root, run it there and remove it.
set -euo pipefail
mode=$1 build=$2 src=$3 cxx=$4 cxxflags=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

check_consumer() {
  local out
  out=$("$1" "$work/consumer.db") || fail "consumer exited $?"
  [[ $out == "consumer ok" ]] || fail "consumer printed [$out]"
}

check_setup() {  # check_setup EXE: a shared liblitedb lies in ../lib*
  local out libdirs
  libdirs=$(find "$(dirname "$1")/.." -name 'liblitedb.so*' -printf '%h:')
  out=$(LD_LIBRARY_PATH=$libdirs "$1" "$work/setup.db")
  [[ $out == $'Sucess open database\nsuccess create table user' ]] \
    || fail "litedb-setup printed [$out]"
}

case $mode in
  cmake)
    cmake --install "$build" --prefix "$work/prefix" >/dev/null
    cmake -S "$src/tests/package/consumer" -B "$work/b" \
      -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$cxxflags" >/dev/null
    cmake --build "$work/b" >/dev/null
    check_consumer "$work/b/consumer"
    check_setup "$work/prefix/bin/litedb-setup"
    ;;
  pkgconfig)
    cmake --install "$build" --prefix "$work/prefix" >/dev/null
    mv "$work/prefix" "$work/moved"  # the .pc file must not name where it was
    pc=$(find "$work/moved" -name litedb.pc)
    [[ -n $pc ]] || fail "no litedb.pc installed"
    export PKG_CONFIG_PATH=${pc%/litedb.pc}
    [[ $(pkg-config --modversion litedb) == "@PROJECT_VERSION@" ]] \
      || fail "pkg-config version $(pkg-config --modversion litedb)"
    # shellcheck disable=SC2086,SC2046
    "$cxx" $cxxflags -std=c++17 "$src/tests/package/consumer/main.cpp" \
      $(pkg-config --cflags --libs --static litedb) -o "$work/consumer"
    check_consumer "$work/consumer"
    ;;
  deb)
    (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >/dev/null)
    deb=$(find "$work/pkg" -maxdepth 1 -name '*.deb')
    [[ -n $deb ]] || fail "cpack made no .deb"
    dpkg-deb -f "$deb" Version | grep -qx "@PROJECT_VERSION@" || fail "version"
    dpkg-deb -f "$deb" Depends | grep -q 'libsqlite3-0' \
      || fail "Depends lacks libsqlite3-0: $(dpkg-deb -f "$deb" Depends)"
    [[ -n $(dpkg-deb -f "$deb" Description) ]] || fail "no description"
    files=$(dpkg-deb -c "$deb" | awk '{print $6}')
    for f in ./usr/bin/litedb-setup ./usr/include/litedb/litedb.h \
             ./usr/include/litedb/status.h ./usr/share/man/man1/litedb-setup.1.gz; do
      grep -qx "$f" <<<"$files" || fail "$f not in the package"
    done
    grep -q '/cmake/litedb/litedbConfig.cmake$' <<<"$files" || fail "no CMake package"
    grep -q '/pkgconfig/litedb.pc$' <<<"$files" || fail "no pkg-config file"

    root=$work/root
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
    touch "$root/var/lib/dpkg/status"
    # The scratch root has no libc or SQLite packages: the dependencies are
    # the host's.
    dpkg --root="$root" --force-depends --force-not-root -i "$deb" >/dev/null
    check_setup "$root/usr/bin/litedb-setup"
    zcat "$root/usr/share/man/man1/litedb-setup.1.gz" | grep -q '^\.SH EXIT STATUS' \
      || fail "man page lacks EXIT STATUS"
    dpkg --root="$root" --force-not-root -r litedb >/dev/null
    [[ ! -e $root/usr/bin/litedb-setup ]] || fail "removal left the binary"
    ;;
  *) fail "unknown mode $mode" ;;
esac
echo "package $mode: ok"
