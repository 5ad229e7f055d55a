// SPDX-License-Identifier: MIT
//
// Feeds arbitrary bytes to exec_sql on an in-memory database. Every call
// must return one of the three results exec_sql can give an open handle,
// and the handle must still work afterwards.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "litedb.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  std::string path = ":memory:";
  litedb db(path);
  if (db.litedb_open() != Status::STATUS_OK) std::abort();

  sqlite3 *const conn = db.get_db_handler();
  long budget = 0;
  sqlite3_progress_handler(conn, 1000, stop_long_steps, &budget);
  sqlite3_set_authorizer(conn, deny_files, nullptr);
  sqlite3_limit(conn, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(conn, SQLITE_LIMIT_LENGTH, 1 << 20);

  // Two calls: the second sees what the first left behind (a table, an open
  // transaction, a changed setting).
  const std::string sql(reinterpret_cast<const char *>(data), size);
  for (int round = 0; round < 2; ++round) {
    budget = 100;
    const Status s = db.exec_sql(sql);
    if (s != Status::STATUS_OK && s != Status::STATUS_DB_ERR_PREPARE &&
        s != Status::STATUS_DB_ERR_STEP)
      std::abort();
    budget = 100;
    if (!db.is_db_open() ||
        db.exec_sql("SELECT 1 WHERE 0") != Status::STATUS_OK)
      std::abort();
  }
  return 0;
}
