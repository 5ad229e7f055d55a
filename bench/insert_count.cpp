// SPDX-License-Identifier: MIT
//
// insert_count raw|litedb N: N single-row inserts in one transaction on an
// in-memory database, for callgrind to count. N = 0 gives the fixed cost to
// subtract.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "insert_loops.h"
#include "litedb.h"

int main(int argc, char *argv[]) {
  if (argc != 3) {
    std::fputs("usage: insert_count raw|litedb N\n", stderr);
    return 2;
  }
  const bool raw = std::strcmp(argv[1], "raw") == 0;
  const long n = std::strtol(argv[2], nullptr, 10);
  int failures = 0;
  if (raw) {
    sqlite3 *db = nullptr;
    bench::open_like_litedb(":memory:", &db);
    bench::raw_exec(db, bench::kCreateSql);
    bench::raw_exec(db, "BEGIN");
    for (long i = 0; i < n; ++i)
      failures += bench::raw_exec(db, bench::kInsertSql) ? 0 : 1;
    bench::raw_exec(db, "COMMIT");
    sqlite3_close_v2(db);
  } else {
    std::string path = ":memory:";
    litedb db(path);
    db.litedb_open();
    db.exec_sql(bench::kCreateSql);
    db.exec_sql("BEGIN");
    for (long i = 0; i < n; ++i)
      failures += db.exec_sql(bench::kInsertSql) == Status::STATUS_OK ? 0 : 1;
    db.exec_sql("COMMIT");
  }
  return failures == 0 ? 0 : 1;
}
