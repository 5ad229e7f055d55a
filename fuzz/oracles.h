// SPDX-License-Identifier: MIT
//
// What the exec_sql fuzzer holds each call to: what a failed call must
// leave as it was, what SQLite itself keeps of a failed statement, whether a
// text is a lone pragma, how many statements of its text a call starts; and
// the setup that every connection of the fuzzer shares, the oracles' own
// included.
#ifndef LITEDB_FUZZ_ORACLES_H
#define LITEDB_FUZZ_ORACLES_H

#include <litedb/status.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

namespace oracles {

// Bounds what one input can make conn do: no ATTACH can reach a file; the
// length limit bounds what a statement builds; a step stops once *budget,
// which the caller sets before each, runs out.
void limit(sqlite3 *conn, long *budget);

// Gives conn's main database a copy of image, which SQLite owns from then.
void load(sqlite3 *conn, const std::string &image);

void exec_or_abort(sqlite3 *conn, const char *sql);

// The main database's bytes, as they would stand in a file: SQLite's own
// memory, valid until the next statement.
std::string_view bytes_of(sqlite3 *conn);

// What a failed call must leave as it was.
struct reading {
  std::string settings;  // every setting, the schemas, the transaction
  std::string bytes;     // of the main database
  std::string temp;      // rows of the temp tables
  sqlite3_int64 changes = 0;
};

reading read(sqlite3 *conn, long &budget);

// True when SQLite reads the text as a pragma (not an EXPLAIN of one): the
// statement that may change a setting and still be reported as STEP. Asked
// of a connection of no consequence, with the pragma held off.
bool lone_pragma(const std::string &text);

// What a plain connection, given the database bytes_before, keeps of the
// text's statement when its one step fails there too: the main database's
// bytes (OR FAIL keeps the rows before the failure). Nothing when it yields
// a row or finishes there instead, as a failed exec_sql then keeps nothing.
std::optional<std::string> kept_by_sqlite(const std::string &bytes_before,
                                          const std::string &sql, long &budget);

// Aborts unless the call that returned `result` (a failure) on sql left
// conn as `before` reads, but for what SQLite's own rules let it keep.
// True when conn still reads as `before`, so that the next call is checked
// against it; false when a new reading must be taken.
bool check_failed_call(sqlite3 *conn, Status result, const reading &before,
                       const std::string &sql, bool is_lone_pragma,
                       long &budget);

// Counts the statements of the text that a call starts. Triggers, a
// virtual table's own statements (fts3 prepares PRAGMA page_size while the
// text compiles) and litedb's savepoint are not the text's, and run nested
// in, or beside, its one statement.
struct counting {
  const std::string *text;
  int started;
};

// The SQLITE_TRACE_STMT callback that counts, with a counting as context.
int count_statement(unsigned type, void *context, void *statement,
                    void *original_sql);

// What an input may set for the whole process goes back to SQLite's
// defaults, so that the next input starts as the first did.
void reset_process_settings();

}  // namespace oracles

#endif  // LITEDB_FUZZ_ORACLES_H
