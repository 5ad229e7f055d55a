// SPDX-License-Identifier: MIT
//
// A program whose durability the crash tests check, with faults that can be
// planted through its arguments:
//   litedb_crash_subject raw PATH [SQL]
//     litedb-setup's SQLite calls made directly, with SQL run first: none
//     is the command as it was before it asked for synchronous=EXTRA;
//   litedb_crash_subject class PATH [SQL]
//     a litedb on an existing database holding t(x): exec_sql(SQL), then
//     an insert into t, then kInserted once that returned STATUS_OK.
#include <litedb/litedb.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "create_users.h"
#include "expected.h"
#include "subject.h"

namespace {

int raw(const char *path, const char *sql) {
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(
          path, &db,
          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
          nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    std::fputs(testsupport::kOpenFailed, stderr);
    return 1;
  }
  std::fputs(testsupport::kOpened, stdout);
  const char create[] = LITEDB_CREATE_USERS_SQL;
  sqlite3_stmt *stmt = nullptr;
  bool done = sql == nullptr ||
              sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  done = done &&
         sqlite3_prepare_v2(db, create, -1, &stmt, nullptr) == SQLITE_OK &&
         sqlite3_step(stmt) == SQLITE_DONE;
  sqlite3_finalize(stmt);
  if (!done) {
    sqlite3_close_v2(db);
    std::fputs(testsupport::kCreateFailed, stderr);
    return 1;
  }
  std::fputs(testsupport::kCreated, stdout);
  // As the command does: its connection closes after the message.
  sqlite3_close_v2(db);
  return 0;
}

int with_class(const char *path, const char *sql) {
  std::string name = path;
  litedb db(name);
  if (db.litedb_open() != Status::STATUS_OK) return 1;
  if (sql != nullptr && db.exec_sql(sql) != Status::STATUS_OK) return 1;
  if (db.exec_sql(std::string("INSERT INTO t VALUES('") + crash::kRowValue +
                  "')") != Status::STATUS_OK)
    return 1;
  std::fputs(crash::kInserted, stdout);
  return 0;
}

}  // namespace

int main(int argc, char *argv[]) {
  // Each message one write, made when it is produced, as in litedb-setup:
  // the tests place it among the file system calls.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 3 || argc > 4) {
    std::fputs("usage: litedb_crash_subject raw|class PATH [SQL]\n", stderr);
    return 2;
  }
  const std::string mode = argv[1];
  const char *sql = argc == 4 ? argv[3] : nullptr;
  if (mode == "raw") return raw(argv[2], sql);
  if (mode == "class") return with_class(argv[2], sql);
  std::fputs("unknown mode\n", stderr);
  return 2;
}
