// SPDX-License-Identifier: MIT
//
// Full-text and r-tree tables as another program writes them, for the
// tests and the fuzzer to open with a fresh litedb: SQLite connects such a
// table when a statement first names it, and a module prepares statements
// of its own on the connection while it connects.
#ifndef LITEDB_TESTS_MODULE_TABLES_H
#define LITEDB_TESTS_MODULE_TABLES_H

#include <sqlite3.h>

#include <string>

namespace module_tables {

// f3 (fts3), f4 (fts4) and f5 (fts5) each hold `rows` rows 'alpha beta
// gamma w<i>', and r (rtree) as many boxes (i, i, i + 1), written through
// db in transactions of 100 rows: fts4's rows then stand in many segments,
// with doclists long enough to span pages. Each table is made where SQLite
// was built with its module (Module::option). False when SQLite failed.
struct Module {
  const char *option;  // as PRAGMA compile_options names it
  const char *create;
  const char *batch;  // rowids ?1 + 1 to ?2, from n(i)
};
inline constexpr Module kModules[] = {
    {"ENABLE_FTS3", "CREATE VIRTUAL TABLE f3 USING fts3(a)",
     "INSERT INTO f3(docid, a) SELECT i, 'alpha beta gamma w' || i FROM n"},
    {"ENABLE_FTS3", "CREATE VIRTUAL TABLE f4 USING fts4(a)",
     "INSERT INTO f4(docid, a) SELECT i, 'alpha beta gamma w' || i FROM n"},
    {"ENABLE_FTS5", "CREATE VIRTUAL TABLE f5 USING fts5(a)",
     "INSERT INTO f5(rowid, a) SELECT i, 'alpha beta gamma w' || i FROM n"},
    {"ENABLE_RTREE", "CREATE VIRTUAL TABLE r USING rtree(id, x0, x1)",
     "INSERT INTO r SELECT i, i, i + 1 FROM n"},
};

inline bool make(sqlite3 *db, int rows) {
  static const std::string kRowids =
      "WITH RECURSIVE n(i) AS (SELECT ?1 + 1 UNION ALL SELECT i + 1 FROM n "
      "WHERE i < ?2) ";
  for (const Module &m : kModules) {
    if (sqlite3_compileoption_used(m.option) != 0 &&
        sqlite3_exec(db, m.create, nullptr, nullptr, nullptr) != SQLITE_OK)
      return false;
  }
  for (int from = 0; from < rows; from += 100) {
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
      return false;
    for (const Module &m : kModules) {
      if (sqlite3_compileoption_used(m.option) == 0) continue;
      const std::string sql = kRowids + m.batch;
      sqlite3_stmt *stmt = nullptr;
      bool done =
          sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK;
      done = done && sqlite3_bind_int(stmt, 1, from) == SQLITE_OK;
      done = done &&
             sqlite3_bind_int(stmt, 2, from + 100 < rows ? from + 100 : rows) ==
                 SQLITE_OK;
      done = done && sqlite3_step(stmt) == SQLITE_DONE;
      sqlite3_finalize(stmt);
      if (!done) return false;
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      return false;
  }
  return true;
}

}  // namespace module_tables

#endif  // LITEDB_TESTS_MODULE_TABLES_H
