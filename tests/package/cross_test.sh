#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# The Debian packages cross-built for arm64 as a cross builder makes them
# (dpkg-buildpackage -aarm64 -Pcross,nocheck): nothing built for arm64 runs
# here, and the build checks the library's symbols against
# debian/liblitedb1.symbols there too. Checks that the five packages come
# out for arm64 and hold AArch64 code. Without the cross toolchain and
# arm64's SQLite and C++ runtime installed it says "skipped" and why, or
# under LITEDB_STRICT_TESTS=1 fails (tests/skip.sh).
#
#   cross_test.sh SOURCE_DIR
#
# It builds what is committed, with any uncommitted change to a tracked file.
set -euo pipefail
src=$(realpath "$1")
# shellcheck source=tests/skip.sh
source "$src/tests/skip.sh"
host=arm64
needed=(crossbuild-essential-$host libsqlite3-dev:$host libstdc++6:$host)
missing=()
for p in "${needed[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  skip "cross build for $host" "not installed: ${missing[*]}"
fi
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

rev=$(git -C "$src" stash create)
git clone -q --no-checkout "$src" "$work/litedb"
git -C "$work/litedb" -c advice.detachedHead=false checkout -q "${rev:-HEAD}"
(cd "$work/litedb" && dpkg-buildpackage -a"$host" -Pcross,nocheck -b -us -uc -j"$(nproc)") \
  >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; fail "cross build for $host"; }
for p in litedb-setup liblitedb1 liblitedb-dev litedb-setup-dbgsym liblitedb1-dbgsym; do
  deb=$work/${p}_${version}_$host.deb
  [[ -f $deb ]] || fail "no package ${deb##*/}"
  [[ $(dpkg-deb -f "$deb" Architecture) == "$host" ]] || fail "${deb##*/} is not for $host"
done
dpkg-deb -x "$work/litedb-setup_${version}_$host.deb" "$work/x"
dpkg-deb -x "$work/liblitedb1_${version}_$host.deb" "$work/x"
for elf in "$work/x/usr/bin/litedb-setup" "$work"/x/usr/lib/*/liblitedb.so.1; do
  readelf -h "$elf" | grep -q 'Machine:.*AArch64' || fail "${elf##*/} is not AArch64 code"
done
echo "cross build for $host: 5 packages for $host, AArch64 code, symbols as in debian/liblitedb1.symbols"
