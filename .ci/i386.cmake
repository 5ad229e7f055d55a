# SPDX-License-Identifier: MIT
#
# Builds for i386 with Debian's cross compilers and the :i386 development
# packages (crossbuild-essential-i386, libsqlite3-dev:i386, ...), as CI's
# i386 step installs them. This machine runs i386 code itself, so the suite
# runs as built; nested CMake builds of the package tests get this file too.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(PKG_CONFIG_EXECUTABLE i686-linux-gnu-pkg-config)
