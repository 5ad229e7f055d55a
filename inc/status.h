// SPDX-License-Identifier: MIT
//
// Result codes of the database layer.
//
// Every operation of `litedb` that can fail returns a `Status` instead of
// throwing. 0 is success and every failure is negative. The values below
// `STATUS_DB_MAX` are about the connection and its statements (exec_sql's,
// and set_busy_timeout's STATUS_DB_DB_NOT_OPEN); the general ones above it
// include litedb_open's failure (`STATUS_INNER_ERR`), so comparing with
// `STATUS_DB_MAX` tells which kind of code a value is, not whether the
// database was at fault. The values are part of the interface: they never
// change. Each value says what it means and who returns it; what causes it
// stands at each operation in litedb.h. A result must be used: dropping one
// draws a warning.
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
  // The connection could not be opened. Returned by litedb_open.
  STATUS_INNER_ERR = -2,
  // An argument out of its range; nothing was done. Returned by
  // set_busy_timeout.
  STATUS_INVALIED_PARAMS = -3,
  // Out of memory. Not returned by litedb; reserved for callers.
  STATUS_OOM = -4,

  // Upper end of the database layer's range; never a result.
  STATUS_DB_MAX = -100,
  // The operation needs an open connection and there is none. Returned by
  // exec_sql and set_busy_timeout.
  STATUS_DB_DB_NOT_OPEN = -101,
  // The text was refused before any of it ran: more than one statement, or
  // one that SQLite does not compile (a syntax error, a file that is not a
  // database, a lock held past the wait), or the call came from inside the
  // object's own exec_sql. Returned by exec_sql.
  STATUS_DB_ERR_PREPARE = -102,
  // The statement did not run to completion in one step (no statement, a
  // row came back, a lock held past the wait, a constraint); what it wrote is
  // undone, but for what it asked SQLite to keep (OR FAIL, OR ROLLBACK,
  // RAISE) and what SQLite's own rules keep (a pragma that acted as it
  // compiled, a change committed before an I/O error). Returned by exec_sql.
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
