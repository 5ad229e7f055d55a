# SPDX-License-Identifier: MIT
# `cpack -G DEB` in a build folder: one package installing to /usr, its
# Depends worked out by dpkg-shlibdeps from what the binaries link.
set(CPACK_PACKAGE_NAME litedb)
set(CPACK_PACKAGE_VENDOR "litedb developers")
set(CPACK_PACKAGE_CONTACT "litedb developers <litedb@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "prepare an SQLite database holding the table users")
set(CPACK_PACKAGE_DESCRIPTION
  "litedb-setup PATH opens or creates the SQLite database at PATH and makes \
sure it holds the table users (id, name, age). The package also ships the \
litedb C++ library, a thin owner of one SQLite connection that reports every \
outcome as a Status code, with its headers, CMake package and pkg-config file.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS sqlite3)
set(CPACK_STRIP_FILES ON)
include(CPack)
