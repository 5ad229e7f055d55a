// SPDX-License-Identifier: MIT
//
// Result codes of the database layer.
//
// Every operation of `litedb` that can fail returns a `Status` instead of
// throwing. 0 is success and every failure is negative. The values below
// `STATUS_DB_MAX` are about the connection and its statements; the general
// ones above it include litedb_open's failure (`STATUS_INNER_ERR`), so
// comparing with `STATUS_DB_MAX` tells which kind of code a value is, not
// whether the database was at fault. The values are part of the interface:
// they never change.
//
// Here: what each value means, who returns it, and what a caller does about
// it. What causes it and what a failed call keeps: each operation's contract
// in litedb.h. SQLite's message and code after each: litedb(3). A result
// must be used: dropping one draws a warning.
//
// X11's <X11/Xlib.h> defines a macro named Status: a file that includes it
// before this header fails to compile, and one that includes it after fails
// wherever it names Status later. Keep the two in separate files, or
// #undef Status after the X11 headers and before this one (and spell X11's
// own Status as int after that).
#ifndef LITEDB_STATUS_H
#define LITEDB_STATUS_H

#include <cstdint>

// clang-format 14 cannot lay out an attribute on an enum.
// clang-format off
enum class [[nodiscard]] Status : std::int32_t {
  // The operation did what was asked. Returned by litedb_open, exec_sql and
  // set_busy_timeout.
  STATUS_OK = 0,
  // General failure. Not returned by litedb; reserved for callers.
  STATUS_ERR = -1,
  // The connection could not be opened; the object is still closed.
  // Returned by litedb_open. Calling it again is sound, and worth it once
  // the cause is mended (the directory made, the permission given).
  STATUS_INNER_ERR = -2,
  // An argument out of its range; nothing was done. Returned by
  // set_busy_timeout. A fault of the caller's: do not retry.
  STATUS_INVALIED_PARAMS = -3,
  // Out of memory. Not returned by litedb; reserved for callers.
  STATUS_OOM = -4,

  // Upper end of the database layer's range; never a result.
  STATUS_DB_MAX = -100,
  // The operation needs an open connection and there is none; nothing was
  // done. Returned by exec_sql and set_busy_timeout. Open first.
  STATUS_DB_DB_NOT_OPEN = -101,
  // The text was refused, and none of it ran: the connection and any
  // transaction are as they were, but for SQLite's own rule where a table's
  // module failed as it connected (litedb.h). Returned by exec_sql. A different text is
  // the mend, but where another connection's lock was the cause
  // (sqlite3_extended_errcode: SQLITE_BUSY), the same call may succeed
  // later.
  STATUS_DB_ERR_PREPARE = -102,
  // The statement, or the lack of one, did not run to completion in one
  // step; what it wrote is undone, but for what exec_sql's contract lists
  // (a change committed before an I/O error among it). Returned by
  // exec_sql. Another connection's lock (sqlite3_extended_errcode:
  // SQLITE_BUSY) is worth a later retry, of the statement outside a
  // transaction, of the whole transaction inside one; after an I/O error,
  // look before running a change again. Inside a transaction, first ask
  // sqlite3_get_autocommit(): non-zero, the transaction was ended, none of
  // it committed; zero, it goes on without this statement.
  STATUS_DB_ERR_STEP = -103,
};
// clang-format on

// The enumerator's name of s ("STATUS_DB_ERR_STEP"), for a log or a test's
// message; "" for a value that is none of them. Inline, so that it adds no
// symbol to liblitedb; the enumeration's one operation.
constexpr const char *status_name(Status s) {
  switch (s) {
    case Status::STATUS_OK:
      return "STATUS_OK";
    case Status::STATUS_ERR:
      return "STATUS_ERR";
    case Status::STATUS_INNER_ERR:
      return "STATUS_INNER_ERR";
    case Status::STATUS_INVALIED_PARAMS:
      return "STATUS_INVALIED_PARAMS";
    case Status::STATUS_OOM:
      return "STATUS_OOM";
    case Status::STATUS_DB_MAX:
      return "STATUS_DB_MAX";
    case Status::STATUS_DB_DB_NOT_OPEN:
      return "STATUS_DB_DB_NOT_OPEN";
    case Status::STATUS_DB_ERR_PREPARE:
      return "STATUS_DB_ERR_PREPARE";
    case Status::STATUS_DB_ERR_STEP:
      return "STATUS_DB_ERR_STEP";
  }
  return "";
}

#endif  // LITEDB_STATUS_H
