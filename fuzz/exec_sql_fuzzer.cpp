// SPDX-License-Identifier: MIT
//
// Feeds arbitrary bytes to exec_sql on an in-memory database, and checks
// three things for every input:
//   - the result is one of those exec_sql can give an open handle, and the
//     handle still works afterwards;
//   - a refused text left no trace: the connection reads back exactly as
//     before (every setting a pragma reports, the schema, the transaction,
//     the rows changed). The one exception is a single pragma that sets a
//     value and returns it as a row: SQLite carries it out while compiling
//     it, and exec_sql reports STEP for the row;
//   - where SQLite can compile the text, it ends the first statement where
//     litedb's own reading does.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "connection_state.h"
#include "litedb.h"
#include "sql_text.h"

namespace {

// Keeps one input from running forever or growing without bound; the
// budget is far above anything a single step of real work needs.
int stop_long_steps(void *budget) {
  return --*static_cast<long *>(budget) < 0 ? 1 : 0;
}

// Denies the statements that reach outside the in-memory database.
int deny_files(void *, int action, const char *, const char *, const char *,
               const char *) {
  return action == SQLITE_ATTACH ? SQLITE_DENY : SQLITE_OK;
}

void limit(sqlite3 *conn, long *budget) {
  sqlite3_progress_handler(conn, 1000, stop_long_steps, budget);
  sqlite3_set_authorizer(conn, deny_files, nullptr);
  sqlite3_limit(conn, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(conn, SQLITE_LIMIT_LENGTH, 1 << 20);
}

// SQLite's reading of the text on a connection of no consequence: true when
// it compiled, with the offset where the first statement ends and whether
// there was a statement at all.
struct sqlite_reading {
  bool compiled = false;
  std::size_t end = 0;
  bool statement = false;
};

sqlite_reading read_with_sqlite(std::string_view text) {
  static long budget = 0;
  static sqlite3 *scratch = [] {
    sqlite3 *db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
    limit(db, &budget);
    return db;
  }();
  budget = 100;
  sqlite_reading r;
  sqlite3_stmt *stmt = nullptr;
  const char *tail = nullptr;
  r.compiled =
      sqlite3_prepare_v3(scratch, text.data(), static_cast<int>(text.size()), 0,
                         &stmt, &tail) == SQLITE_OK;
  if (r.compiled) {
    r.end = static_cast<std::size_t>(tail - text.data());
    r.statement = stmt != nullptr;
  }
  sqlite3_finalize(stmt);
  return r;
}

void check_reading(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return;
  const litedb_sql::reading ours = litedb_sql::read_sql(text);
  const sqlite_reading whole = read_with_sqlite(text);
  if (ours.what == litedb_sql::shape::empty) {
    if (whole.compiled && whole.statement) std::abort();
    return;
  }
  if (whole.compiled && (!whole.statement || whole.end != ours.end))
    std::abort();
  // What follows the first statement: nothing to SQLite exactly when it is
  // nothing to us.
  if (ours.what == litedb_sql::shape::single ||
      ours.what == litedb_sql::shape::several) {
    const sqlite_reading rest = read_with_sqlite(text.substr(ours.end));
    const bool rest_empty = rest.compiled && !rest.statement;
    if (rest_empty != (ours.what == litedb_sql::shape::single)) std::abort();
  }
}

// A pragma, or EXPLAIN of one, is the one statement that may change the
// connection while it is compiled.
bool starts_with_pragma(std::string_view text) {
  const litedb_sql::reading r = litedb_sql::read_sql(text);
  if (r.what != litedb_sql::shape::single) return false;
  std::string word;
  for (std::size_t i = r.begin; i < r.end && word.size() < 7; ++i)
    word += static_cast<char>(text[i] | 0x20);
  return word.rfind("pragma", 0) == 0 || word == "explain";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const std::string sql(reinterpret_cast<const char *>(data), size);
  check_reading(sql);

  std::string path = ":memory:";
  litedb db(path);
  if (db.litedb_open() != Status::STATUS_OK) std::abort();
  sqlite3 *const conn = db.get_db_handler();
  long budget = 0;
  limit(conn, &budget);

  // A fresh connection always reads back the same.
  static const std::string fresh = connection_state::fingerprint(conn);
  std::string before = fresh;

  // Two calls: the second sees what the first left behind (a table, an open
  // transaction, a changed setting).
  for (int round = 0; round < 2; ++round) {
    if (round > 0) before = connection_state::fingerprint(conn);
    budget = 100;
    const Status s = db.exec_sql(sql);
    if (s != Status::STATUS_OK && s != Status::STATUS_DB_ERR_PREPARE &&
        s != Status::STATUS_DB_ERR_STEP)
      std::abort();
    if (s != Status::STATUS_OK) {
      budget = 100;
      const bool unchanged = connection_state::fingerprint(conn) == before;
      const bool compiled_pragma =
          s == Status::STATUS_DB_ERR_STEP && starts_with_pragma(sql);
      if (!unchanged && !compiled_pragma) std::abort();
    }
    budget = 100;
    if (!db.is_db_open() ||
        db.exec_sql("SELECT 1 WHERE 0") != Status::STATUS_OK)
      std::abort();
  }
  return 0;
}
