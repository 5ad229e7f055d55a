// SPDX-License-Identifier: MIT
#include "litedb.h"

#include <sqlite3.h>

#include <climits>
#include <cstdio>
#include <utility>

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

// True when the text after the first statement compiles to nothing, i.e.
// holds only blanks, semicolons and comments. Asking SQLite's own tokenizer
// keeps "nothing" exactly what SQLite means by it.
bool rest_is_empty(sqlite3 *db, const char *rest, const char *end) {
  if (rest == end) return true;
  sqlite3_stmt *next = nullptr;
  const int ret = sqlite3_prepare_v3(db, rest, static_cast<int>(end - rest), 0,
                                     &next, nullptr);
  const bool empty = ret == SQLITE_OK && next == nullptr;
  sqlite3_finalize(next);
  return empty;
}

// Stepping such a statement commits its change before the row comes back,
// and a failure would then be reported for work that was done.
bool writes_and_yields_rows(sqlite3_stmt *stmt) {
  return sqlite3_column_count(stmt) > 0 && sqlite3_stmt_readonly(stmt) == 0;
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
  if (_db_path_name.find('\0') != std::string::npos)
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

  Status result = Status::STATUS_OK;
  const char *rest = nullptr;
  const char *const end = sql.data() + sql.size();
  // A NUL would end the text SQLite sees, and a longer text would have its
  // length cut when converted: either way a different statement would run.
  const bool text_ok = sql.size() <= static_cast<std::size_t>(INT_MAX) &&
                       sql.find('\0') == std::string::npos;

  if (!text_ok ||
      sqlite3_prepare_v3(get_db_handler(), sql.c_str(),
                         static_cast<int>(sql.size()), 0, &stmt,
                         &rest) != SQLITE_OK ||
      !rest_is_empty(get_db_handler(), rest, end)) {
    std::fputs("failed to prepare statement\n", stderr);
    result = Status::STATUS_DB_ERR_PREPARE;
  } else if (stmt == nullptr || writes_and_yields_rows(stmt) ||
             sqlite3_step(stmt) != SQLITE_DONE) {
    // A text of blanks or comments compiles to no statement; it is a step
    // that cannot finish, not a prepare error.
    std::fputs("failed to step sqlite3\n", stderr);
    result = Status::STATUS_DB_ERR_STEP;
  }

  sqlite3_finalize(stmt);
  stmt = nullptr;
  return result;
}
