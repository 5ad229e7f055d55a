// SPDX-License-Identifier: MIT
//
// litedb: one SQLite connection to one database file.
//
// Ownership: a litedb owns the connection it opens and the statement it
// prepares; nobody else closes or finalizes them. get_db_handler() lends the
// connection without giving it up.
// Copying and moving: neither. Hold it by value in one scope or behind a
// std::unique_ptr.
// Threads: one thread at a time per object. The connection is opened in
// SQLite's serialized mode, but the object has no lock of its own. Objects
// on one file in several threads, one each, meet as separate processes do:
// through SQLite's locks. The lent connection is used on the thread that
// calls the object, or elsewhere only while no call of the object runs.
// Errors: every outcome is a Status (status.h). The class throws nothing of
// its own; std::bad_alloc from the standard library passes through.
// What SQLite does in the corners these operations reach (pragmas, the temp
// database, locks, durability, running out of memory, what its message says
// after each failure) is in litedb(3).
#ifndef LITEDB_LITEDB_H
#define LITEDB_LITEDB_H

#include <string>

#include "status.h"

// What liblitedb.so exports: this class and nothing else, as the library is
// built with every other symbol hidden. The static library is built with
// LITEDB_BUILDING_STATIC, so that its objects keep even the class hidden and
// a consumer's shared library that links it in re-exports none of it.
#if defined(LITEDB_BUILDING_STATIC) || !defined(__GNUC__)
#define LITEDB_EXPORT
#else
#define LITEDB_EXPORT __attribute__((visibility("default")))
#endif

struct sqlite3;
struct sqlite3_stmt;

class LITEDB_EXPORT litedb {
 public:
  // Takes the contents of db_name, leaving the caller's string moved-from.
  // Touches neither SQLite nor the file system.
  explicit litedb(std::string &db_name);
  // Closes the connection; a transaction still open is rolled back.
  ~litedb();

  // Opens the file read-write, creating it when missing. The name is always
  // a file name: a relative "file:..." is no URI; ":memory:" keeps its
  // meaning. Writes nothing.
  //   STATUS_OK         the connection is open (also when it already was);
  //   STATUS_INNER_ERR  the path is empty, holds a NUL byte or names a
  //                     directory, or SQLite could not open it (no memory
  //                     for "./file:..." among it); the object stays
  //                     closed, and a later call tries again.
  Status litedb_open();

  bool is_db_open() const { return db != nullptr; }

  // Waits up to `milliseconds` for another connection's lock, in each
  // compile and each step, instead of failing at once (SQLite's busy
  // timeout); 0 turns waiting off, as after litedb_open. It and a
  // borrower's own busy handler replace each other. Writes nothing.
  //   STATUS_OK; STATUS_DB_DB_NOT_OPEN  no connection;
  //   STATUS_INVALIED_PARAMS            a negative value; nothing changed.
  Status set_busy_timeout(int milliseconds);

  // The open connection, or null, lent: a borrower must neither close it
  // nor set its authorizer, which exec_sql owns. A borrower that calls
  // SQLite links SQLite itself: find_package(SQLite3) and SQLite::SQLite3,
  // or pkg-config --cflags --libs litedb sqlite3.
  sqlite3 *get_db_handler() { return db; }

  // Runs exactly one SQL statement, stepping it once; trailing blanks,
  // semicolons and comments are allowed. SQLite's parser judges the text on
  // the connection first, and none of it runs unless it is one statement.
  //   STATUS_OK              it ran to completion; outside a transaction,
  //                          it is committed.
  //   STATUS_DB_ERR_PREPARE  "failed to prepare statement\n" on stderr:
  //                          more than one statement, not compiled (a
  //                          syntax error; the database locked past the
  //                          wait, or not a database), or called from
  //                          inside this object's own exec_sql. Nothing of
  //                          it ran; but where a table's module fails as it
  //                          connects in the compile (out of memory, a read
  //                          error), SQLite's own rule may end the caller's
  //                          transaction, which sqlite3_get_autocommit()
  //                          shows.
  //   STATUS_DB_ERR_STEP     "failed to step sqlite3\n" on stderr: no
  //                          statement, a row came back, or the step failed
  //                          (a lock held past the wait, a constraint).
  //                          What it wrote is undone, but for what it or
  //                          SQLite's rules keep (OR FAIL, OR ROLLBACK, RAISE;
  //                          a pragma that acts as it compiles; a change
  //                          committed before an I/O error). Inside a
  //                          transaction, sqlite3_get_autocommit() != 0 then
  //                          means the transaction was ended, none of it
  //                          committed; the class never ends it itself.
  //   STATUS_DB_DB_NOT_OPEN  no connection; nothing written.
  // The connection stays open whatever the result. Where SQLite refused
  // even to undo a step (persistent out-of-memory), each later call undoes
  // it first and, until that succeeds, runs nothing and returns
  // STATUS_DB_ERR_STEP; destroying the object rolls it back. Commit such a
  // transaction with exec_sql("COMMIT") (litedb(3)).
  Status exec_sql(std::string sql);

 private:
  litedb(const litedb &) = delete;
  litedb &operator=(const litedb &) = delete;

  // Lists user tables, leaving out SQLite's own. Part of the interface
  // that no operation issues yet.
  static const std::string SQL_TEXT_FETCH_ALL_TABLE_NAME;

  const std::string _db_path_name;
  // A closed connection is null; a non-null one is open and ours to close.
  sqlite3 *db = nullptr;
  // Null between calls: exec_sql fills it and always finalizes it. Part of
  // the class's interface, where a local would do.
  sqlite3_stmt *stmt = nullptr;
};

#endif  // LITEDB_LITEDB_H
