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
// Errors: every outcome is a Status, and the class throws nothing of its
// own; std::bad_alloc from the standard library passes through (exec_sql
// copies its text, litedb_open builds a longer name for a relative one
// beginning with "file:"). Two failures also write one line to standard
// error (see exec_sql).
// Durability: the connection keeps SQLite's defaults, under which
// STATUS_OK of a statement that commits does not survive every power cut:
// in the default rollback-journal mode SQLite deletes the journal without
// syncing its directory, and a journal that comes back after the cut rolls
// the commit back. A caller that needs it durable runs
// exec_sql("PRAGMA synchronous=EXTRA") once after litedb_open, outside a
// transaction (it applies to `main`); a database in WAL mode is durable at
// its default synchronous=FULL, not at NORMAL. Where SQLite cannot open the
// file's directory (one the user may write and enter but not read), or the
// directory's sync fails after a new file's first sync, it goes on without
// it, and no STATUS_OK promises a power cut there.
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
  // the journal ("PATH-journal") beside a database that holds pages makes the
  // first statement wait for ever in opening it, as SQLite looks there for a
  // change to roll back (beside a new or empty one SQLite deletes it).
  Status litedb_open();

  bool is_db_open() const { return db != nullptr; }

  // Gives the open connection SQLite's busy timeout: where another
  // connection holds a lock this one needs, SQLite sleeps and tries again
  // for up to `milliseconds` instead of failing at once. 0 turns waiting
  // off, as it is after litedb_open. It replaces a borrower's own
  // sqlite3_busy_timeout or sqlite3_busy_handler, and either replaces it.
  // SQLite adds up its nominal sleeps, not the clock, within one call: each
  // compile and each step sleeps at most about that long on locks. The sum
  // restarts at each step and after each compile, so one exec_sql, which
  // may compile twice and step once, can wait several times as long. It
  // waits for the shared lock of a compile's schema read, for the shared,
  // reserved or WAL write lock at a step, and for the exclusive lock at
  // commit. It answers at once, without waiting, where waiting could
  // deadlock or the handler has already given up: a connection already in a
  // read transaction that then wants to write (in WAL also a stale
  // snapshot), a compile right after a step whose handler gave up, and
  // WAL's own retries, which can end in SQLITE_PROTOCOL.
  // exec_sql("PRAGMA busy_timeout=N") also sets it, but reports its row as
  // STATUS_DB_ERR_STEP.
  // Returns STATUS_OK, STATUS_DB_DB_NOT_OPEN when there is no connection,
  // or STATUS_INVALIED_PARAMS for a negative value (nothing changed).
  // Writes nothing.
  Status set_busy_timeout(int milliseconds);

  // The open connection, or null. Ownership stays with this object, and so
  // does the connection's authorizer, which exec_sql needs to judge a text
  // (it lets a borrower's own statements do everything): a borrower must
  // neither close the connection nor call sqlite3_set_authorizer on it.
  // A borrower that calls SQLite links SQLite itself: with CMake,
  // find_package(SQLite3) and SQLite::SQLite3; with pkg-config,
  // pkg-config --cflags --libs litedb sqlite3.
  sqlite3 *get_db_handler() { return db; }

  // Runs exactly one SQL statement that yields no rows, stepping it once.
  // Trailing blanks, semicolons and comments are allowed. SQLite's own
  // parser judges the text first, on this connection: while the first
  // statement compiles, a pragma that sets a value compiles to nothing
  // (SQLite carries many out while compiling them), and what follows it is
  // compiled with every action denied but a pragma without a value (which
  // only reads), only to find that nothing does. So a refused text leaves
  // the file and the connection (its schema, rows and every setting a
  // pragma reports) as they were, but for SQLite's own housekeeping, which
  // asks no one: the temp database opens for a first statement that names
  // it, and anywhere for a pragma or an ANALYZE that names it or a pragma
  // that checks every schema (SELECT * FROM temp.sqlite_master; x,
  // SELECT 1; ANALYZE temp, PRAGMA integrity_check; x), and
  // PRAGMA shrink_memory frees the connection's cache. Returns:
  //   STATUS_DB_DB_NOT_OPEN  no connection; nothing written;
  //   STATUS_DB_ERR_PREPARE  the text does not compile to exactly one
  //                          statement: a syntax error, a second statement
  //                          or stray text after the first, a NUL byte,
  //                          more than INT_MAX bytes (SQLite's own limit,
  //                          10^9 bytes in Debian's build, refuses a shorter
  //                          one), or the database could not be read; or
  //                          the call comes from inside this object's own
  //                          exec_sql (a function during its step, a
  //                          module's connect during its compile), which
  //                          would overwrite its one statement slot;
  //                          nothing has run;
  //                          "failed to prepare statement\n" on stderr;
  //   STATUS_DB_ERR_STEP     the statement did not finish in one step: no
  //                          statement, a row came back, SQLite failed, or it
  //                          would change the database and yield rows (then
  //                          it is not run at all). What the statement wrote
  //                          is undone (it runs inside a savepoint when it
  //                          may yield rows, as PRAGMA incremental_vacuum
  //                          does for each page it frees), but for what it
  //                          asks SQLite to keep: OR FAIL and RAISE(FAIL)
  //                          keep the rows changed before the failure, and
  //                          OR ROLLBACK and RAISE(ROLLBACK) roll back the
  //                          caller's whole transaction and end it. What a
  //                          function does outside the database stays done
  //                          too (SELECT fts3_tokenizer('t', p) registers
  //                          the tokenizer, then fails for its row);
  //                          "failed to step sqlite3\n" on stderr;
  //   STATUS_OK              it ran to completion, and outside a
  //                          transaction is committed.
  // The guard never outlives the call. Outside a transaction autocommit is
  // on again when exec_sql returns; inside the caller's, no savepoint of the
  // class's is left, and where it cannot undo the statement inside that
  // transaction it ends it, as SQLite itself does on running out of memory:
  // after STATUS_DB_ERR_STEP inside a transaction,
  // sqlite3_get_autocommit(get_db_handler()) != 0 means the transaction was
  // ended and none of it is committed. Where SQLite refuses even that (as
  // under persistent out-of-memory), the object remembers: every later
  // exec_sql first undoes it and, until that succeeds, runs nothing and
  // returns STATUS_DB_ERR_STEP; destroying the object rolls it back; a
  // borrower's own statements in that window run inside the leftover
  // transaction.
  // SQLite's own rules, which the class keeps: running out of memory or an
  // I/O error can end the caller's transaction (the guard's own SAVEPOINT,
  // RELEASE and ROLLBACK TO are among the statements where it can); an I/O
  // error after SQLite's commit point (in the unlock) reports
  // STATUS_DB_ERR_STEP for a change that is committed. A pragma acts as it
  // compiles: one held off while the text was judged whose real compile
  // cannot read the schema has not acted (STATUS_DB_ERR_PREPARE), one whose
  // compile runs out of memory may have (STATUS_DB_ERR_STEP: PRAGMA
  // hard_heap_limit=N below the memory in use sets the limit, then fails).
  // A borrower's statement that runs while exec_sql compiles (a virtual
  // table's connect that prepares on this connection) is judged with it.
  // A single pragma follows SQLite's rules, which differ between releases:
  //   - one that sets a value and reports it as a row takes effect when it
  //     compiles, and its row makes the call STATUS_DB_ERR_STEP
  //     (PRAGMA busy_timeout=500, locking_mode=EXCLUSIVE, mmap_size=65536);
  //   - one that SQLite marks as a write and that reports a row is refused
  //     before it runs: STATUS_DB_ERR_STEP, nothing changed
  //     (PRAGMA journal_mode=WAL, journal_mode=MEMORY);
  //   - some act on the whole process, not only this connection:
  //     PRAGMA soft_heap_limit=N and hard_heap_limit=N (STATUS_DB_ERR_STEP,
  //     in effect for every connection), temp_store_directory='dir'
  //     (STATUS_OK).
  // An EXPLAIN of a pragma explains the pragma held off: the pragma itself
  // is never compiled for real.
  // The connection stays open and usable whatever the result. Destroying
  // the object with a transaction open (BEGIN without COMMIT) rolls it back.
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
