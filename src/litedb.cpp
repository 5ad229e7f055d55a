// SPDX-License-Identifier: MIT
#include "litedb.h"

#include <sqlite3.h>

#include <climits>
#include <cstdio>
#include <string_view>
#include <utility>

const std::string litedb::SQL_TEXT_FETCH_ALL_TABLE_NAME =
    "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
    "'sqlite_%';";

namespace {

// Debian's SQLite reads a name beginning with "file:" as a URI even without
// SQLITE_OPEN_URI, where query parameters can switch off locking or pick
// another VFS. "./" keeps it the file of that exact name. The match is
// case-sensitive, as SQLite's is.
bool read_as_uri(const std::string &path) {
  return path.compare(0, 5, "file:") == 0;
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
// and a failure would then be reported for work that was done. SQLite's
// verdict covers what the statement writes itself; the savepoint in
// step_once() covers what it writes through a virtual table or a function.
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

bool run(sqlite3 *db, const char *sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Steps stmt once. A statement that yields rows runs inside a savepoint that
// is undone unless it finishes: a row is reported as a failure, and a
// failure leaves the database as it was.
Status step_once(sqlite3 *db, sqlite3_stmt *stmt) {
  if (sqlite3_column_count(stmt) == 0)
    return sqlite3_step(stmt) == SQLITE_DONE ? Status::STATUS_OK
                                             : failed_to_step();
  // Outside a transaction the savepoint is the transaction, and only a full
  // ROLLBACK is sure to end it: a RELEASE is a commit, which another
  // connection's lock can refuse.
  const bool outermost = sqlite3_get_autocommit(db) != 0;
  if (!run(db, "SAVEPOINT litedb_row_guard")) return failed_to_step();
  if (sqlite3_step(stmt) == SQLITE_DONE && run(db, "RELEASE litedb_row_guard"))
    return Status::STATUS_OK;
  // A statement stopped at a row would otherwise keep its cursors open.
  sqlite3_reset(stmt);
  if (outermost) {
    run(db, "ROLLBACK");
  } else {
    run(db, "ROLLBACK TO litedb_row_guard");
    run(db, "RELEASE litedb_row_guard");
  }
  return failed_to_step();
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

  const std::string in_this_directory =
      read_as_uri(_db_path_name) ? "./" + _db_path_name : std::string();
  const int ret = sqlite3_open_v2(
      in_this_directory.empty() ? _db_path_name.c_str()
                                : in_this_directory.c_str(),
      &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
      nullptr);
  if (ret != SQLITE_OK) {
    // SQLite hands back a handle even when it fails; close it now so that a
    // failed open leaves the object closed.
    sqlite3_close_v2(db);
    db = nullptr;
    return Status::STATUS_INNER_ERR;
  }
  // Once, here: setting an authorizer expires every prepared statement.
  sqlite3_set_authorizer(db, authorize, this);
  return Status::STATUS_OK;
}

int litedb::authorize(void *self, int action, const char * /*arg1*/,
                      const char * /*arg2*/, const char * /*db_name*/,
                      const char * /*trigger*/) {
  auto *const owner = static_cast<litedb *>(self);
  if (action != SQLITE_PRAGMA || !owner->judging) return SQLITE_OK;
  owner->pragma_held_off = true;
  // The pragma compiles to a statement that does nothing.
  return SQLITE_IGNORE;
}

int litedb::compile_judged(const char *text, const char *end,
                           sqlite3_stmt **out, const char **tail) {
  judging = true;
  const int ret =
      sqlite3_prepare_v3(db, text, static_cast<int>(end - text), 0, out, tail);
  judging = false;
  return ret;
}

bool litedb::only_blanks(const char *text, const char *end) {
  if (text == end) return true;
  sqlite3_stmt *next = nullptr;
  const char *tail = nullptr;
  const bool blank = compile_judged(text, end, &next, &tail) == SQLITE_OK &&
                     next == nullptr && tail == end;
  sqlite3_finalize(next);
  return blank;
}

Status litedb::exec_sql(std::string sql) {
  if (!is_db_open()) return Status::STATUS_DB_DB_NOT_OPEN;

  // A NUL would end the text SQLite sees, and a longer text would have its
  // length cut when converted: either way a different statement would run.
  // SQLite itself refuses a text over its own length limit (10^9 bytes as
  // Debian builds it) when it compiles it.
  if (sql.size() > static_cast<std::size_t>(INT_MAX) ||
      sql.find('\0') != std::string::npos)
    return failed_to_prepare();

  const Status result = prepare_and_step(sql.data(), sql.data() + sql.size());
  sqlite3_finalize(stmt);
  stmt = nullptr;
  return result;
}

Status litedb::prepare_and_step(const char *text, const char *end) {
  // SQLite's parser finds where the first statement ends; with every pragma
  // held off, compiling has no effect on the connection.
  const char *tail = nullptr;
  pragma_held_off = false;
  if (compile_judged(text, end, &stmt, &tail) != SQLITE_OK)
    return failed_to_prepare();
  if (!only_blanks(tail, end)) return failed_to_prepare();
  // Blanks and comments compile to no statement: a step that cannot finish,
  // not a prepare error.
  if (stmt == nullptr) return failed_to_step();

  // Only now is the text known to be one statement, so only now may a
  // pragma take effect. An EXPLAIN runs as judged: the pragma it explains
  // would take effect if it were compiled for real.
  if (pragma_held_off && sqlite3_stmt_isexplain(stmt) == 0) {
    sqlite3_finalize(stmt);
    stmt = nullptr;
    const char *real_tail = nullptr;
    if (sqlite3_prepare_v3(db, text, static_cast<int>(tail - text), 0, &stmt,
                           &real_tail) != SQLITE_OK ||
        stmt == nullptr || real_tail != tail)
      return failed_to_prepare();
  }
  if (writes_and_yields_rows(stmt)) return failed_to_step();
  return step_once(db, stmt);
}
