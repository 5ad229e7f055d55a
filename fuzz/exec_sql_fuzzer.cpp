// SPDX-License-Identifier: MIT
//
// Feeds arbitrary bytes to exec_sql on an in-memory database, and checks
// for every input:
//   - the result is one of those exec_sql can give an open handle, and the
//     handle still works afterwards;
//   - a failed call left no trace: the connection reads back exactly as
//     before (every setting a pragma reports, the schema, the transaction,
//     the rows changed), and so do the rows of every table. The one
//     exception is a single pragma reported as STEP: SQLite carries out one
//     that sets a value and returns it as a row;
//   - no call ran more than one statement of its text.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connection_state.h"
#include "litedb.h"

namespace {

// Keeps one input from running forever or growing without bound; the
// budget is far above anything a single step of real work needs.
int stop_long_steps(void *budget) {
  return --*static_cast<long *>(budget) < 0 ? 1 : 0;
}

// No ATTACH can reach a file; the length limit bounds what a statement
// builds. The connection's authorizer is litedb's own and stays so.
void limit(sqlite3 *conn, long *budget) {
  sqlite3_progress_handler(conn, 1000, stop_long_steps, budget);
  sqlite3_limit(conn, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(conn, SQLITE_LIMIT_LENGTH, 1 << 20);
}

// The rows of every table, in name order.
std::string content(sqlite3 *conn) {
  std::vector<std::string> tables;
  sqlite3_stmt *names = nullptr;
  if (sqlite3_prepare_v2(conn,
                         "SELECT printf('\"%w\"', name) FROM sqlite_schema "
                         "WHERE type = 'table' ORDER BY name",
                         -1, &names, nullptr) == SQLITE_OK) {
    while (sqlite3_step(names) == SQLITE_ROW)
      tables.emplace_back(
          reinterpret_cast<const char *>(sqlite3_column_text(names, 0)));
  }
  sqlite3_finalize(names);
  std::string out;
  for (const std::string &table : tables)
    out += table + "=" +
           connection_state::rows(conn, ("SELECT * FROM " + table).c_str()) +
           '\n';
  return out;
}

// What a failed call must leave as it was.
struct reading {
  std::string settings;  // every setting, the schemas, the transaction
  std::string rows;      // of every table
  sqlite3_int64 changes = 0;
};

reading read(sqlite3 *conn, long &budget) {
  budget = 100;
  reading r{connection_state::settings_and_schema(conn), "",
            sqlite3_total_changes64(conn)};
  budget = 100;
  r.rows = content(conn);
  return r;
}

// True when SQLite reads the text as a pragma (not an EXPLAIN of one): the
// statement that may change a setting and still be reported as STEP. Asked
// of a connection of no consequence, with the pragma held off.
bool lone_pragma(const std::string &text) {
  static bool saw_pragma = false;
  static sqlite3 *scratch = [] {
    sqlite3 *db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
    sqlite3_set_authorizer(
        db,
        [](void *, int action, const char *, const char *, const char *,
           const char *) {
          if (action != SQLITE_PRAGMA) return SQLITE_OK;
          saw_pragma = true;
          return SQLITE_IGNORE;
        },
        nullptr);
    return db;
  }();
  saw_pragma = false;
  sqlite3_stmt *stmt = nullptr;
  sqlite3_prepare_v3(scratch, text.data(), static_cast<int>(text.size()), 0,
                     &stmt, nullptr);
  const bool pragma =
      saw_pragma && stmt != nullptr && sqlite3_stmt_isexplain(stmt) == 0;
  sqlite3_finalize(stmt);
  return pragma;
}

// Counts the statements a call starts at the top level. Triggers, a
// virtual table's own statements and litedb's savepoint run nested in, or
// beside, the one statement of the text, and do not count.
int count_statement(unsigned /*type*/, void *counter, void *p, void *x) {
  auto *const stmt = static_cast<sqlite3_stmt *>(p);
  if (std::strncmp(static_cast<const char *>(x), "--", 2) == 0) return 0;
  sqlite3 *const conn = sqlite3_db_handle(stmt);
  for (sqlite3_stmt *s = sqlite3_next_stmt(conn, nullptr); s != nullptr;
       s = sqlite3_next_stmt(conn, s)) {
    if (s != stmt && sqlite3_stmt_busy(s) != 0) return 0;
  }
  const char *const sql = sqlite3_sql(stmt);
  for (const char *guard :
       {"SAVEPOINT litedb_row_guard", "RELEASE litedb_row_guard",
        "ROLLBACK TO litedb_row_guard", "ROLLBACK"}) {
    if (std::strcmp(sql, guard) == 0) return 0;
  }
  ++*static_cast<int *>(counter);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const std::string sql(reinterpret_cast<const char *>(data), size);

  std::string path = ":memory:";
  litedb db(path);
  if (db.litedb_open() != Status::STATUS_OK) std::abort();
  sqlite3 *const conn = db.get_db_handler();
  long budget = 0;
  limit(conn, &budget);
  int started = 0;
  sqlite3_trace_v2(conn, SQLITE_TRACE_STMT, count_statement, &started);

  // A fresh connection always reads back the same.
  static const reading fresh = read(conn, budget);
  reading before = fresh;
  const bool exempt = lone_pragma(sql);

  // Two calls: the second sees what the first left behind (a table, an open
  // transaction, a changed setting).
  bool unchanged = true;  // since `before` was read
  for (int round = 0; round < 2; ++round) {
    if (!unchanged) before = read(conn, budget);
    budget = 100;
    started = 0;
    const Status s = db.exec_sql(sql);
    if (started > 1) std::abort();
    if (s != Status::STATUS_OK && s != Status::STATUS_DB_ERR_PREPARE &&
        s != Status::STATUS_DB_ERR_STEP)
      std::abort();
    unchanged =
        s != Status::STATUS_OK && !(s == Status::STATUS_DB_ERR_STEP && exempt);
    if (unchanged) {
      const reading after = read(conn, budget);
      if (after.settings != before.settings || after.rows != before.rows)
        std::abort();
      // A statement that ran and was undone still counts its rows changed;
      // a refused text ran nothing.
      if (s == Status::STATUS_DB_ERR_PREPARE && after.changes != before.changes)
        std::abort();
    }
    budget = 100;
    if (!db.is_db_open() ||
        db.exec_sql("SELECT 1 WHERE 0") != Status::STATUS_OK)
      std::abort();
  }
  return 0;
}
