// SPDX-License-Identifier: MIT
//
// Uses litedb the way a consumer writes it, built into the program or into
// a shared library of the consumer's: a table made through exec_sql, then a
// row written and read back with SQLite's own calls on the borrowed
// connection, a parameter bound. A borrower that calls SQLite links it.
#include <litedb/litedb.h>
#include <litedb/version.h>
#include <sqlite3.h>

#include <string>

namespace {

// Steps sql once on db with ?1 bound to text; the result of the step.
int step_with(sqlite3 *db, const char *sql, const char *text) {
  sqlite3_stmt *stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_bind_text(stmt, 1, text, -1, SQLITE_TRANSIENT);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return rc;
}

}  // namespace

extern "C" int plugin_prepare(const char *path) {
  std::string name = path;
  litedb db(name);
  if (db.litedb_open() != Status::STATUS_OK) return 1;
  if (db.exec_sql("CREATE TABLE IF NOT EXISTS t(x TEXT)") != Status::STATUS_OK)
    return 2;
  sqlite3 *const conn = db.get_db_handler();
  if (step_with(conn, "INSERT INTO t VALUES(?1)", "bound") != SQLITE_DONE)
    return 3;
  if (step_with(conn, "SELECT x FROM t WHERE x = ?1", "bound") != SQLITE_ROW)
    return 4;
  return 0;
}

// The version of the litedb headers it was built on.
extern "C" const char *plugin_litedb_version() { return LITEDB_VERSION_STRING; }
