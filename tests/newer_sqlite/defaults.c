/* SPDX-License-Identifier: MIT */
/*
** Prints what a new database reads back for the settings whose defaults a
** build of SQLite chooses, one "name=value" a line: built against two
** libraries, the outputs must match for the libraries to be alike but for
** their version.
*/
#include <sqlite3.h>
#include <stdio.h>

int main(void) {
  static const char *const pragmas[] = {
      "PRAGMA auto_vacuum",        "PRAGMA automatic_index",
      "PRAGMA cache_size",         "PRAGMA foreign_keys",
      "PRAGMA journal_mode",       "PRAGMA journal_size_limit",
      "PRAGMA mmap_size",          "PRAGMA page_size",
      "PRAGMA recursive_triggers", "PRAGMA secure_delete",
      "PRAGMA synchronous",        "PRAGMA temp_store",
      "PRAGMA trusted_schema",     "PRAGMA wal_autocheckpoint"};
  sqlite3 *db = NULL;
  if (sqlite3_open("", &db) != SQLITE_OK) return 1;
  for (size_t i = 0; i < sizeof pragmas / sizeof pragmas[0]; ++i) {
    sqlite3_stmt *stmt = NULL;
    if (sqlite3_prepare_v2(db, pragmas[i], -1, &stmt, NULL) != SQLITE_OK)
      return 1;
    if (sqlite3_step(stmt) == SQLITE_ROW)
      printf("%s=%s\n", pragmas[i], (const char *)sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return 0;
}
