// SPDX-License-Identifier: MIT
//
// The two loops the benchmarks compare: single-row inserts through
// litedb::exec_sql, and through the raw SQLite calls it wraps, each on an
// in-memory database opened with litedb's flags.
#ifndef LITEDB_BENCH_INSERT_LOOPS_H
#define LITEDB_BENCH_INSERT_LOOPS_H

#include <litedb/litedb.h>
#include <sqlite3.h>

#include <string>

namespace bench {

inline const std::string kCreateSql =
    "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT, age INTEGER)";
inline const std::string kInsertSql =
    "INSERT INTO users (name, age) VALUES ('ann', 41)";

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

// A table, then `each` called once per insert inside one transaction;
// `each` returns false when an insert failed. Returns the failures.
template <typename Insert, typename Each>
long insert_loop(Insert insert, Each each) {
  long failures = insert(kCreateSql) ? 0 : 1;
  failures += insert("BEGIN") ? 0 : 1;
  failures += each([&insert] { return insert(kInsertSql); });
  failures += insert("COMMIT") ? 0 : 1;
  return failures;
}

// The connection litedb_open makes, so that only the wrapper differs.
template <typename Each>
long raw_inserts(Each each) {
  sqlite3 *db = nullptr;
  sqlite3_open_v2(
      ":memory:", &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
      nullptr);
  const long failures = insert_loop(
      [db](const std::string &sql) { return raw_exec(db, sql); }, each);
  sqlite3_close_v2(db);
  return failures;
}

template <typename Each>
long litedb_inserts(Each each) {
  std::string path = ":memory:";
  litedb db(path);
  if (db.litedb_open() != Status::STATUS_OK) return 1;
  return insert_loop(
      [&db](const std::string &sql) {
        return db.exec_sql(sql) == Status::STATUS_OK;
      },
      each);
}

}  // namespace bench

#endif  // LITEDB_BENCH_INSERT_LOOPS_H
