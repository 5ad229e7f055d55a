/* SPDX-License-Identifier: MIT */
/*
** The floor: the least a program can do for litedb-setup's job, the same
** SQLite calls with the same flags, statements and messages, in C with no
** C++ runtime. Built with FLOOR_DEFAULT_SYNC, it leaves out the pragma
** that makes the commit durable, to weigh that pragma's cost in seconds.
** The benchmark compares litedb-setup's instruction count with this one's.
** Built with FLOOR_IN_LIBRARY, it is the whole of a shared library whose
** one entry point bench/floor_main.c calls: the floor of a command on a
** library of its own.
*/
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>

#include "create_users.h"

/* Prepares, steps once and finalizes; true when the step finished. */
static int run_once(sqlite3 *db, const char *sql) {
  sqlite3_stmt *stmt = NULL;
  int done = 0;
  if (sqlite3_prepare_v3(db, sql, (int)strlen(sql), 0, &stmt, NULL) ==
      SQLITE_OK)
    done = sqlite3_step(stmt) == SQLITE_DONE;
  sqlite3_finalize(stmt);
  return done;
}

#ifdef FLOOR_IN_LIBRARY
#define FLOOR_ENTRY litedb_floor_main
#else
#define FLOOR_ENTRY main
#endif

int FLOOR_ENTRY(int argc, char **argv) {
  static const char durable[] = LITEDB_SETUP_DURABLE_SQL;
  static const char sql[] = LITEDB_CREATE_USERS_SQL;
  sqlite3 *db = NULL;
  int ok = 0;

  if (argc <= 1) {
    fputs("Please check your DB path", stderr);
    return -1;
  }
  if (sqlite3_open_v2(
          argv[1], &db,
          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
          NULL) != SQLITE_OK) {
    sqlite3_close_v2(db);
    fputs("Failed to open database\n", stderr);
    return -1;
  }
  fputs("Sucess open database\n", stdout);
  sqlite3_busy_timeout(db, LITEDB_SETUP_BUSY_TIMEOUT_MS);
#ifdef FLOOR_DEFAULT_SYNC
  (void)durable;
  ok = run_once(db, sql);
#else
  ok = run_once(db, durable) && run_once(db, sql);
#endif
  sqlite3_close_v2(db);
  fputs(ok ? "success create table user\n" : "faild to create table\n",
        ok ? stdout : stderr);
  return ok ? 0 : -1;
}
