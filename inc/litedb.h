// SPDX-License-Identifier: MIT
//
// litedb: one SQLite connection to one database file.
//
// Ownership: a litedb owns the connection it opens and the statement it
// prepares; nobody else closes or finalizes them. get_db_handler() lends the
// connection without giving it up, so a borrower must not close it.
// Copying and moving: neither. Hold it by value in one scope or behind a
// std::unique_ptr.
// Threads: one thread at a time per object. The connection is opened in
// SQLite's serialized mode, but the object itself has no lock and its one
// statement slot is reused by every exec_sql().
// Errors: every outcome is a Status; nothing here throws. Two failures also
// write one line to standard error (see exec_sql).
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
  ~litedb();

  // Opens the file read-write, creating it when missing. The name is always
  // a file name: a relative name beginning with "file:" is not read as a URI
  // (":memory:" keeps its meaning).
  // Returns STATUS_OK when the connection is open (also when it already
  // was), STATUS_INNER_ERR when the path is empty, holds a NUL byte, names a
  // directory (its last component is empty, "." or ".."), or SQLite could
  // not open it. A failed open leaves the object closed, so a later call
  // tries again.
  // What SQLite itself does, and this keeps: an existing empty or 1-byte
  // file is taken as an empty database (and is a database once a statement
  // has written to it); a device is opened like a file; a FIFO in place of
  // the journal ("PATH-journal") makes the first statement wait for ever in
  // opening it, as SQLite looks there for a change to roll back.
  Status litedb_open();

  bool is_db_open() const { return db != nullptr; }

  // The open connection, or null. Ownership stays with this object, and so
  // does the connection's authorizer: a borrower must neither close the
  // connection nor call sqlite3_set_authorizer on it.
  sqlite3 *get_db_handler() { return db; }

  // Runs exactly one SQL statement that yields no rows, stepping it once.
  // Trailing blanks, semicolons and comments are allowed. SQLite's own
  // parser judges the text first, on this connection, with every pragma
  // held off (see authorize), so a refused text leaves the file and the
  // connection (its schema, rows and every setting a pragma reports) exactly
  // as they were. Returns:
  //   STATUS_DB_DB_NOT_OPEN  no connection; nothing written;
  //   STATUS_DB_ERR_PREPARE  the text does not compile to exactly one
  //                          statement: a syntax error, a second statement
  //                          or stray text after the first, a NUL byte,
  //                          more than INT_MAX bytes (SQLite's own limit,
  //                          10^9 bytes in Debian's build, refuses a shorter
  //                          one), or the database could not be read;
  //                          nothing has run;
  //                          "failed to prepare statement\n" on stderr;
  //   STATUS_DB_ERR_STEP     the statement did not finish in one step: no
  //                          statement, a row came back, SQLite failed, or it
  //                          would change the database and yield rows (then
  //                          it is not run at all). Whatever the statement
  //                          wrote is undone: it runs inside a savepoint
  //                          when it may yield rows;
  //                          "failed to step sqlite3\n" on stderr;
  //   STATUS_OK              it ran to completion.
  // An EXPLAIN of a pragma explains the pragma held off: the pragma itself
  // is never compiled for real. One exception to "a failure leaves no
  // trace", SQLite's own: a single pragma that sets a value and returns it
  // as a row (PRAGMA busy_timeout=500, PRAGMA locking_mode=EXCLUSIVE) takes
  // effect, and exec_sql then reports STATUS_DB_ERR_STEP for its row.
  // The connection stays open and usable whatever the result. Destroying
  // the object with a transaction open (BEGIN without COMMIT) rolls it back.
  Status exec_sql(std::string sql);

 private:
  litedb(const litedb &) = delete;
  litedb &operator=(const litedb &) = delete;

  // SQLite's authorizer, set once at open (setting one expires every
  // prepared statement). While a text is judged it answers SQLITE_IGNORE to
  // every pragma, which then compiles to nothing, and notes that it did;
  // otherwise it allows everything. No setting a caller reads changes.
  static int authorize(void *self, int action, const char *arg1,
                       const char *arg2, const char *db_name,
                       const char *trigger);
  // Compiles the first statement of [text, end) into *out with every pragma
  // held off; SQLite's result.
  int compile_judged(const char *text, const char *end, sqlite3_stmt **out,
                     const char **tail);
  // True when [text, end) compiles to no statement at all.
  bool only_blanks(const char *text, const char *end);
  // exec_sql past its checks: fills stmt, which the caller finalizes.
  Status prepare_and_step(const char *text, const char *end);

  // Lists user tables, leaving out SQLite's own. Part of the interface
  // that no operation issues yet.
  static const std::string SQL_TEXT_FETCH_ALL_TABLE_NAME;

  const std::string _db_path_name;
  // A closed connection is null; a non-null one is open and ours to close.
  sqlite3 *db = nullptr;
  // Null between calls: exec_sql fills it and always finalizes it. Part of
  // the class's interface, where a local would do.
  sqlite3_stmt *stmt = nullptr;
  // Read by authorize: true only inside compile_judged.
  bool judging = false;
  // Set by authorize when it held a pragma off while judging.
  bool pragma_held_off = false;
};

#endif  // LITEDB_LITEDB_H
