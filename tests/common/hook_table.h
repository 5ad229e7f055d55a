// SPDX-License-Identifier: MIT
//
// An eponymous virtual table `hook` whose connect runs a callback: code
// that runs while SQLite compiles a statement naming the table, as a
// module's own statements do when its table connects. It has no rows, and
// takes any change.
#ifndef LITEDB_TESTS_HOOK_TABLE_H
#define LITEDB_TESTS_HOOK_TABLE_H

#include <sqlite3.h>

#include <functional>

namespace hook_table {

struct Hook {
  std::function<void()> on_connect;
};

inline int connect(sqlite3 *db, void *aux, int /*argc*/,
                   const char *const * /*argv*/, sqlite3_vtab **out,
                   char ** /*error*/) {
  static_cast<Hook *>(aux)->on_connect();
  const int rc = sqlite3_declare_vtab(db, "CREATE TABLE x(a)");
  if (rc != SQLITE_OK) return rc;
  *out = static_cast<sqlite3_vtab *>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (*out == nullptr) return SQLITE_NOMEM;
  **out = sqlite3_vtab{};
  return SQLITE_OK;
}

inline int disconnect(sqlite3_vtab *vtab) {
  sqlite3_free(vtab);
  return SQLITE_OK;
}

inline int open_cursor(sqlite3_vtab * /*vtab*/, sqlite3_vtab_cursor **out) {
  *out = static_cast<sqlite3_vtab_cursor *>(
      sqlite3_malloc(sizeof(sqlite3_vtab_cursor)));
  if (*out == nullptr) return SQLITE_NOMEM;
  **out = sqlite3_vtab_cursor{};
  return SQLITE_OK;
}

inline int close_cursor(sqlite3_vtab_cursor *cursor) {
  sqlite3_free(cursor);
  return SQLITE_OK;
}

inline sqlite3_module module() {
  sqlite3_module m{};
  m.xConnect = connect;  // no xCreate: eponymous only
  m.xBestIndex = [](sqlite3_vtab *, sqlite3_index_info *) { return SQLITE_OK; };
  m.xDisconnect = disconnect;
  m.xDestroy = disconnect;
  m.xOpen = open_cursor;
  m.xClose = close_cursor;
  m.xFilter = [](sqlite3_vtab_cursor *, int, const char *, int,
                 sqlite3_value **) { return SQLITE_OK; };
  m.xNext = [](sqlite3_vtab_cursor *) { return SQLITE_OK; };
  m.xEof = [](sqlite3_vtab_cursor *) { return 1; };
  m.xColumn = [](sqlite3_vtab_cursor *, sqlite3_context *, int) {
    return SQLITE_OK;
  };
  m.xRowid = [](sqlite3_vtab_cursor *, sqlite3_int64 *rowid) {
    *rowid = 0;
    return SQLITE_OK;
  };
  m.xUpdate = [](sqlite3_vtab *, int, sqlite3_value **, sqlite3_int64 *) {
    return SQLITE_OK;
  };
  return m;
}

}  // namespace hook_table

#endif  // LITEDB_TESTS_HOOK_TABLE_H
