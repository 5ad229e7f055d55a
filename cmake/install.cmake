# SPDX-License-Identifier: MIT
# Installed layout: the command, the headers under include/litedb/, the
# library, a CMake package, a pkg-config file and the man page.
include(CMakePackageConfigHelpers)

# Components: command (litedb-setup and its man page), runtime (the shared
# library) and development (the rest), so that a packager can take the
# command from one build and the libraries from another.
install(TARGETS litedb-setup RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT command)
# A shared and a static build may be installed into one tree (Debian's -dev
# package holds both): each exports its own targets file, and the package
# config picks one.
if(BUILD_SHARED_LIBS)
  set(litedb_kind shared)
else()
  set(litedb_kind static)
endif()
install(TARGETS litedb EXPORT litedb-${litedb_kind}-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
          NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${LITEDB_PUBLIC_HEADERS}
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/litedb COMPONENT development)

set(litedb_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/litedb)
install(EXPORT litedb-${litedb_kind}-targets NAMESPACE litedb::
        DESTINATION ${litedb_cmake_dir} COMPONENT development)
configure_package_config_file(cmake/litedbConfig.cmake.in
  ${PROJECT_BINARY_DIR}/litedbConfig.cmake
  INSTALL_DESTINATION ${litedb_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/litedbConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/litedbConfig.cmake
              ${PROJECT_BINARY_DIR}/litedbConfigVersion.cmake
        DESTINATION ${litedb_cmake_dir} COMPONENT development)

# By default pkg-config finds the prefix from where the file lies, so that
# the tree can move. A distribution installs into a fixed prefix and wants
# it spelled out: pkg-config leaves out -I/usr/include and -L/usr/lib/...
# only when the prefix is literal.
option(LITEDB_PKGCONFIG_RELOCATABLE
  "litedb.pc finds its prefix from where it lies (OFF: names the install prefix)" ON)
if(LITEDB_PKGCONFIG_RELOCATABLE)
  file(RELATIVE_PATH litedb_pc_to_prefix
    /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" litedb_pc_to_prefix "${litedb_pc_to_prefix}")
  set(LITEDB_PC_PREFIX "\${pcfiledir}/${litedb_pc_to_prefix}")
else()
  set(LITEDB_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
endif()
# A static liblitedb needs SQLite at every link, a shared one only at a
# static link.
if(BUILD_SHARED_LIBS)
  set(LITEDB_PC_REQUIRES Requires.private)
else()
  set(LITEDB_PC_REQUIRES Requires)
endif()
configure_file(cmake/litedb.pc.in ${PROJECT_BINARY_DIR}/litedb.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/litedb.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# The man pages: the command's, and the library's, whose example is the file
# the tests build and run (its leading comment left out, its backslashes
# spelt as troff wants them). Debian ships them compressed, without a
# timestamp.
file(READ examples/use_litedb.cpp LITEDB_EXAMPLE)
string(REGEX REPLACE "^(//[^\n]*\n)+\n" "" LITEDB_EXAMPLE "${LITEDB_EXAMPLE}")
string(REPLACE "\\" "\\e" LITEDB_EXAMPLE "${LITEDB_EXAMPLE}")
string(REGEX REPLACE "\n$" "" LITEDB_EXAMPLE "${LITEDB_EXAMPLE}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             examples/use_litedb.cpp)
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(litedb_man_pages)
foreach(page litedb-setup.1 litedb.3)
  configure_file(man/${page}.in ${PROJECT_BINARY_DIR}/${page} @ONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${page}.gz
    COMMAND ${GZIP_EXECUTABLE} -9nc ${PROJECT_BINARY_DIR}/${page}
            > ${PROJECT_BINARY_DIR}/${page}.gz
    DEPENDS ${PROJECT_BINARY_DIR}/${page} VERBATIM)
  list(APPEND litedb_man_pages ${PROJECT_BINARY_DIR}/${page}.gz)
endforeach()
add_custom_target(litedb-man ALL DEPENDS ${litedb_man_pages})
install(FILES ${PROJECT_BINARY_DIR}/litedb-setup.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT command)
install(FILES ${PROJECT_BINARY_DIR}/litedb.3.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
# The licence, the README and the design notes it links, as a user of an
# install finds them. Debian's packages carry their own copyright file
# instead (debian/not-installed).
install(FILES LICENSE README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT development)
install(FILES doc/design.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/doc
        COMPONENT development)
