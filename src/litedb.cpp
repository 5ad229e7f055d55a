// SPDX-License-Identifier: MIT
#include "litedb.h"

#include <sqlite3.h>

#include <climits>
#include <cstdio>
#include <string_view>
#include <utility>

#include "sql_text.h"

const std::string litedb::SQL_TEXT_FETCH_ALL_TABLE_NAME =
    "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
    "'sqlite_%';";

namespace {

// Debian's SQLite reads a name beginning with "file:" as a URI even without
// SQLITE_OPEN_URI, where query parameters can switch off locking or pick
// another VFS. "./" keeps it the file of that exact name. The match is
// case-sensitive, as SQLite's is.
std::string file_name_for_sqlite(const std::string &path) {
  if (path.compare(0, 5, "file:") == 0) return "./" + path;
  return path;
}

// A last component that is empty, "." or ".." names a directory. SQLite
// would fold it away textually and create "dir" for "dir/" or "dir/.".
bool names_a_directory(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view last =
      std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  return last.empty() || last == "." || last == "..";
}

// Stepping such a statement commits its change before the row comes back,
// and a failure would then be reported for work that was done.
bool writes_and_yields_rows(sqlite3_stmt *stmt) {
  return sqlite3_column_count(stmt) > 0 && sqlite3_stmt_readonly(stmt) == 0;
}

Status failed_to_prepare() {
  std::fputs("failed to prepare statement\n", stderr);
  return Status::STATUS_DB_ERR_PREPARE;
}

Status failed_to_step() {
  std::fputs("failed to step sqlite3\n", stderr);
  return Status::STATUS_DB_ERR_STEP;
}

// Compiles the one statement in text[0, len) into *stmt and steps it once.
// SQLite sees only those bytes, so nothing after them can run; the caller
// finalizes *stmt whatever the result.
Status prepare_and_step(sqlite3 *db, const char *text, std::size_t len,
                        sqlite3_stmt **stmt) {
  const char *tail = nullptr;
  if (sqlite3_prepare_v3(db, text, static_cast<int>(len), 0, stmt, &tail) !=
      SQLITE_OK)
    return failed_to_prepare();
  // SQLite read a statement end where we did not: refuse rather than run a
  // part of the text.
  if (tail != text + len) return failed_to_prepare();
  if (*stmt == nullptr) return failed_to_step();
  if (writes_and_yields_rows(*stmt)) return failed_to_step();
  if (sqlite3_step(*stmt) != SQLITE_DONE) return failed_to_step();
  return Status::STATUS_OK;
}

}  // namespace

litedb::litedb(std::string &db_name) : _db_path_name(std::move(db_name)) {}

litedb::~litedb() {
  if (stmt != nullptr) sqlite3_finalize(stmt);
  if (db != nullptr) sqlite3_close_v2(db);
}

Status litedb::litedb_open() {
  if (_db_path_name.empty()) return Status::STATUS_INNER_ERR;
  if (db != nullptr) return Status::STATUS_OK;
  // SQLite would stop at the NUL and open some other file.
  if (_db_path_name.find('\0') != std::string::npos ||
      names_a_directory(_db_path_name))
    return Status::STATUS_INNER_ERR;

  const std::string name = file_name_for_sqlite(_db_path_name);
  const int ret = sqlite3_open_v2(
      name.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
      nullptr);
  if (ret != SQLITE_OK) {
    // SQLite hands back a handle even when it fails; close it now so that a
    // failed open leaves the object closed.
    sqlite3_close_v2(db);
    db = nullptr;
    return Status::STATUS_INNER_ERR;
  }
  return Status::STATUS_OK;
}

Status litedb::exec_sql(std::string sql) {
  if (!is_db_open()) return Status::STATUS_DB_DB_NOT_OPEN;

  // A NUL would end the text SQLite sees, and a longer text would have its
  // length cut when converted: either way a different statement would run.
  if (sql.size() > static_cast<std::size_t>(INT_MAX) ||
      sql.find('\0') != std::string::npos)
    return failed_to_prepare();

  const litedb_sql::reading text = litedb_sql::read_sql(sql);
  switch (text.what) {
    case litedb_sql::shape::several:
    case litedb_sql::shape::pragma_then_more:
      return failed_to_prepare();
    case litedb_sql::shape::empty:
      // Blanks and comments compile to no statement: a step that cannot
      // finish, not a prepare error.
      return failed_to_step();
    case litedb_sql::shape::single:
      break;
  }

  const Status result =
      prepare_and_step(get_db_handler(), sql.data(), text.end, &stmt);
  sqlite3_finalize(stmt);
  stmt = nullptr;
  return result;
}
