/* SPDX-License-Identifier: MIT */
/*
** Whether open() was passed a mode argument. O_TMPFILE includes the
** O_DIRECTORY bit, so it has to be tested as a whole: a plain O_DIRECTORY
** open passes no mode.
*/
#ifndef LITEDB_TESTS_OPEN_MODE_H
#define LITEDB_TESTS_OPEN_MODE_H

#include <fcntl.h>

static inline int open_takes_mode(int flags) {
  return ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) ? 1 : 0;
}

#endif /* LITEDB_TESTS_OPEN_MODE_H */
