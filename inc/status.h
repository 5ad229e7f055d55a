// SPDX-License-Identifier: MIT
//
// Result codes of the database layer.
//
// Every operation of `litedb` that can fail returns a `Status` instead of
// throwing. 0 is success and every failure is negative; failures that come
// from the database layer itself lie at -101 and below, so a caller can tell
// a database fault from a general one by comparing with `STATUS_DB_MAX`.
// The values are part of the interface: they never change.
#ifndef LITEDB_STATUS_H
#define LITEDB_STATUS_H

#include <cstdint>

enum class Status : std::int32_t {
  // The operation did what was asked.
  STATUS_OK = 0,
  // General failure. Not returned by litedb; reserved for callers.
  STATUS_ERR = -1,
  // litedb_open: the path is empty, holds a NUL byte or names a directory,
  // or SQLite could not open the file.
  STATUS_INNER_ERR = -2,
  // Invalid parameters. Not returned by litedb; reserved for callers.
  STATUS_INVALIED_PARAMS = -3,
  // Out of memory. Not returned by litedb; reserved for callers.
  STATUS_OOM = -4,

  // Upper end of the database layer's range; never a result.
  STATUS_DB_MAX = -100,
  // exec_sql: there is no open connection.
  STATUS_DB_DB_NOT_OPEN = -101,
  // exec_sql: the text is not exactly one statement SQLite can compile
  // (syntax error, a second statement, a pragma followed by more tokens, a
  // NUL byte, too long, or the database could not be read). Nothing ran.
  STATUS_DB_ERR_PREPARE = -102,
  // exec_sql: the statement did not run to completion: it holds no
  // statement, it yields a row, it would change the database and yield
  // rows, or SQLite failed while running it.
  STATUS_DB_ERR_STEP = -103,
};

#endif  // LITEDB_STATUS_H
