// SPDX-License-Identifier: MIT
//
// The README's and litedb(3)'s example, which the tests build and run.

#include <litedb/litedb.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>

int main() {
  std::string path = "app.db";
  litedb db(path);
  if (db.litedb_open() != Status::STATUS_OK ||
      db.exec_sql(
          "CREATE TABLE IF NOT EXISTS users (id INTEGER PRIMARY KEY, "
          "name TEXT, age INTEGER)") != Status::STATUS_OK ||
      db.exec_sql("INSERT INTO users (name, age) VALUES ('ann', 41)") !=
          Status::STATUS_OK)
    return 1;
  // Rows come back through SQLite's own calls, on the lent connection.
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v2(db.get_db_handler(),
                         "SELECT age FROM users WHERE name = ?1", -1,
                         &stmt, nullptr) != SQLITE_OK)
    return 1;
  sqlite3_bind_text(stmt, 1, "ann", -1, SQLITE_STATIC);
  while (sqlite3_step(stmt) == SQLITE_ROW)
    std::printf("ann is %d\n", sqlite3_column_int(stmt, 0));
  sqlite3_finalize(stmt);
  return 0;
}
