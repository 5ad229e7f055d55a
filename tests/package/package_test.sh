#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# Uses litedb from outside the source tree, each of the usual ways:
#   package_test.sh MODE BUILD_DIR SOURCE_DIR CXX [CXXFLAGS]
# cmake:        install BUILD_DIR's tree, move it, then build and run a
#               consumer with find_package and the moved litedb-setup
#               (a shared build finds its library through $ORIGIN);
# pkgconfig:    install, move, then build and run a consumer with plain
#               pkg-config, whichever library the tree has;
# meson:        install, move, then build and run a Meson consumer, with
#               dependency() through pkg-config and through CMake;
# subdirectory: a consumer that adds the source tree with add_subdirectory;
# fetchcontent: a consumer that brings it in with FetchContent.
# Each CMake consumer also links litedb into a shared library of its own.
# Every consumer calls SQLite on the connection litedb lends, and links
# SQLite itself, by CMake's, pkg-config's or Meson's own way; each says the
# version <litedb/version.h> gave it, which must be this build's.
set -euo pipefail
mode=$1 build=$2 src=$3 cxx=$4 cxxflags=${5:-}
# What the tree was configured for (a CMake toolchain file, as CI's i386
# build has, and its pkg-config): a consumer builds for the same machine as
# the litedb it links.
toolchain='@CMAKE_TOOLCHAIN_FILE@'
pkg_config='@PKG_CONFIG_EXECUTABLE@'
pkg_config=${pkg_config:-pkg-config}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=tests/skip.sh
source "$src/tests/skip.sh"

check_consumer() {  # check_consumer EXE...
  local exe out
  for exe in "$@"; do
    rm -f "$work/consumer.db"
    out=$("$exe" "$work/consumer.db") || fail "$exe exited $?"
    [[ $out == "consumer ok, litedb @PROJECT_VERSION@" ]] || fail "$exe printed [$out]"
  done
}

# Installs BUILD_DIR and moves the tree: nothing installed may name where it
# was put first. A litedb.pc that names its prefix (a distribution's,
# -DLITEDB_PKGCONFIG_RELOCATABLE=OFF) names the configured one, not the
# first; in the moved tree it is given the new one, as a packager's staging
# would.
install_moved() {
  cmake --install "$build" --prefix "$work/first" >/dev/null
  mv "$work/first" "$work/prefix"
  local pc
  pc=$(find "$work/prefix" -name litedb.pc)
  if [[ -n $pc ]] && ! grep -q '^prefix=${pcfiledir}' "$pc"; then
    sed -i "s|^prefix=.*|prefix=$work/prefix|" "$pc"
  fi
}

consumer() {  # consumer CMAKE_ARGS...: configure, build, run
  cmake -S "$src/tests/package/consumer" -B "$work/b" -DCMAKE_CXX_COMPILER="$cxx" \
    ${toolchain:+"-DCMAKE_TOOLCHAIN_FILE=$toolchain"} \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$cxxflags" \
    -DCMAKE_SHARED_LINKER_FLAGS="$cxxflags" "$@" >/dev/null
  cmake --build "$work/b" -j 2 >/dev/null
  check_consumer "$work/b/consumer" "$work/b/consumer_via_plugin"
  # The plugin holds liblitedb.a's code when it does not load liblitedb.so,
  # and exports none of it. The header's inline functions that the plugin
  # calls are its own, weak, as any C++ code's.
  local plugin=$work/b/libconsumer_plugin.so
  if ! readelf -d "$plugin" | grep -q 'NEEDED.*liblitedb'; then
    ! nm -D --defined-only "$plugin" | awk '$2 != "W"' | c++filt | grep -q 'litedb::' ||
      fail "$plugin re-exports liblitedb.a's symbols"
  fi
}

case $mode in
  cmake)
    install_moved
    consumer -DLITEDB_HOW=package -DCMAKE_PREFIX_PATH="$work/prefix"
    # A shared build's command finds its library through $ORIGIN, but where
    # the tree was built without install RUNPATHs (as Debian's is: there the
    # library is in the loader's path).
    setup=$work/prefix/bin/litedb-setup
    dynamic=$(readelf -d "$setup")
    if [[ $dynamic == *liblitedb* && $dynamic != *RUNPATH* ]]; then
      lib=$(find "$work/prefix" -name 'liblitedb.so.*' | head -n 1)
      out=$(LD_LIBRARY_PATH=${lib%/*} "$setup" "$work/setup.db")
    else
      out=$(env -u LD_LIBRARY_PATH "$setup" "$work/setup.db")
    fi
    # shellcheck source=tests/expected.sh
    source "$src/tests/expected.sh"
    [[ $out == "$expected_opened"$'\n'"$expected_created" ]] \
      || fail "installed litedb-setup printed [$out]"
    ;;
  pkgconfig)
    install_moved
    pc=$(find "$work/prefix" -name litedb.pc)
    [[ -n $pc ]] || fail "no litedb.pc installed"
    export PKG_CONFIG_PATH=${pc%/litedb.pc}
    [[ $("$pkg_config" --modversion litedb) == "@PROJECT_VERSION@" ]] \
      || fail "pkg-config version $("$pkg_config" --modversion litedb)"
    libdir=$("$pkg_config" --variable=libdir litedb)
    # shellcheck disable=SC2086,SC2046
    "$cxx" $cxxflags -std=c++17 "$src/tests/package/consumer/main.cpp" \
      "$src/tests/package/consumer/plugin.cpp" \
      $("$pkg_config" --cflags --libs litedb sqlite3) -Wl,-rpath,"$libdir" \
      -o "$work/consumer"
    check_consumer "$work/consumer"
    ;;
  meson)
    skip_status=77
    command -v meson >/dev/null || skip "package meson" "no meson here"
    install_moved
    pc=$(find "$work/prefix" -name litedb.pc)
    libdir=${pc%/pkgconfig/litedb.pc}
    for how in pkg-config cmake; do
      # The rpath finds a shared liblitedb in the moved tree.
      PKG_CONFIG=$pkg_config PKG_CONFIG_PATH=${pc%/litedb.pc} \
        CMAKE_PREFIX_PATH=$work/prefix CXX=$cxx \
        CXXFLAGS=$cxxflags LDFLAGS="$cxxflags -Wl,-rpath,$libdir" \
        meson setup "$work/meson-$how" "$src/tests/package/consumer" -Dhow="$how" \
        >"$work/meson.log" 2>&1 || { cat "$work/meson.log" >&2; fail "meson setup ($how)"; }
      ninja -C "$work/meson-$how" >/dev/null || fail "meson build ($how)"
      check_consumer "$work/meson-$how/consumer"
    done
    ;;
  subdirectory | fetchcontent)
    consumer -DLITEDB_HOW="$mode" -DLITEDB_SOURCE_DIR="$src"
    ;;
  *) fail "unknown mode $mode" ;;
esac
echo "package $mode: ok"
