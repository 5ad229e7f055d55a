// SPDX-License-Identifier: MIT
//
// The two ways of running one INSERT that the benchmarks compare: through
// litedb::exec_sql, and with the raw SQLite calls it wraps.
#ifndef LITEDB_BENCH_INSERT_LOOPS_H
#define LITEDB_BENCH_INSERT_LOOPS_H

#include <sqlite3.h>

#include <string>

namespace bench {

inline const std::string kCreateSql =
    "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT, age INTEGER)";
inline const std::string kInsertSql =
    "INSERT INTO users (name, age) VALUES ('ann', 41)";

// The connection litedb_open makes, so that only the wrapper differs.
inline void open_like_litedb(const char *path, sqlite3 **db) {
  sqlite3_open_v2(
      path, db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
      nullptr);
}

// Prepare, step once, finalize: what exec_sql does minus its checks.
inline bool raw_exec(sqlite3 *db, const std::string &sql) {
  sqlite3_stmt *stmt = nullptr;
  bool done = false;
  if (sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), 0,
                         &stmt, nullptr) == SQLITE_OK) {
    done = sqlite3_step(stmt) == SQLITE_DONE;
  }
  sqlite3_finalize(stmt);
  return done;
}

}  // namespace bench

#endif  // LITEDB_BENCH_INSERT_LOOPS_H
