// SPDX-License-Identifier: MIT
//
// Feeds arbitrary bytes to exec_sql, each input on a fresh litedb over a
// database another connection made (full-text and r-tree tables holding
// rows), so that those tables are connected while the text is judged, and
// checks for every input:
//   - the result is one of those exec_sql can give an open handle, and the
//     handle still works afterwards;
//   - a failed call left no trace: the connection reads back exactly as
//     before (every setting a pragma reports, the schemas, the transaction,
//     the rows changed), and so do the database's bytes and the temp
//     tables' rows. The exceptions are SQLite's own: the setting a single
//     pragma reported as STEP names (one that sets a value and returns it
//     as a row takes effect), and what a statement that fails asks SQLite
//     to keep (OR FAIL keeps the rows before the failure), which a plain
//     connection given the same database and text must keep alike;
//   - no call ran more than one statement of its text.
#include <litedb/litedb.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "connection_state.h"
#include "module_tables.h"

namespace {

// Keeps one input from running forever or growing without bound; the
// budget is far above anything a single step of real work needs.
int stop_long_steps(void *budget) {
  return --*static_cast<long *>(budget) < 0 ? 1 : 0;
}

// No ATTACH can reach a file; the length limit bounds what a statement
// builds.
void limit(sqlite3 *conn, long *budget) {
  sqlite3_progress_handler(conn, 1000, stop_long_steps, budget);
  sqlite3_limit(conn, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(conn, SQLITE_LIMIT_LENGTH, 1 << 20);
}

void exec_or_abort(sqlite3 *conn, const char *sql) {
  if (sqlite3_exec(conn, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    std::abort();
}

// The database every input starts from, as a plain connection wrote it:
// the module tables, and an ordinary table with a UNIQUE column.
const std::string &made_by_another_connection() {
  static const std::string image = [] {
    sqlite3 *db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK ||
        !module_tables::make(db, 3000))
      std::abort();
    exec_or_abort(
        db, "CREATE TABLE t(x UNIQUE, y); INSERT INTO t VALUES(1, 'one')");
    sqlite3_int64 size = 0;
    unsigned char *bytes = sqlite3_serialize(db, "main", &size, 0);
    if (bytes == nullptr) std::abort();
    std::string copy(reinterpret_cast<const char *>(bytes),
                     static_cast<std::size_t>(size));
    sqlite3_free(bytes);
    sqlite3_close(db);
    return copy;
  }();
  return image;
}

// Gives conn's main database a copy of image, which SQLite owns from then.
void load(sqlite3 *conn, const std::string &image) {
  auto *const bytes =
      static_cast<unsigned char *>(sqlite3_malloc64(image.size()));
  if (bytes == nullptr) std::abort();
  std::memcpy(bytes, image.data(), image.size());
  const auto size = static_cast<sqlite3_int64>(image.size());
  if (sqlite3_deserialize(conn, "main", bytes, size, size,
                          SQLITE_DESERIALIZE_FREEONCLOSE |
                              SQLITE_DESERIALIZE_RESIZEABLE) != SQLITE_OK)
    std::abort();
}

// The main database's bytes, as they would stand in a file: SQLite's own
// memory, valid until the next statement.
std::string_view bytes_of(sqlite3 *conn) {
  sqlite3_int64 size = 0;
  const unsigned char *bytes =
      sqlite3_serialize(conn, "main", &size, SQLITE_SERIALIZE_NOCOPY);
  return bytes == nullptr
             ? std::string_view("(none)")
             : std::string_view(reinterpret_cast<const char *>(bytes),
                                static_cast<std::size_t>(size));
}

// The rows of every temp table, in name order.
std::string temp_rows(sqlite3 *conn) {
  std::string databases;
  std::string error;
  if (!connection_state::read_rows(conn, "PRAGMA database_list", &databases,
                                   &error) ||
      databases.find("|temp|") == std::string::npos)
    return "";
  std::string names;
  connection_state::read_rows(
      conn,
      "SELECT group_concat(printf('\"%w\"', name), ' ') FROM (SELECT name "
      "FROM sqlite_temp_schema WHERE type = 'table' ORDER BY name)",
      &names, &error);
  std::string out;
  std::size_t at = 0;
  while (at < names.size() && names != "NULL") {
    const std::size_t space = names.find(' ', at);
    const std::string table =
        names.substr(at, space == std::string::npos ? space : space - at);
    out +=
        table + "=" +
        connection_state::rows(conn, ("SELECT * FROM temp." + table).c_str()) +
        '\n';
    if (space == std::string::npos) break;
    at = space + 1;
  }
  return out;
}

// The settings as read, but for an empty temp database that was not open
// before: SQLite opens it before it asks anyone when a first statement or a
// pragma names it, which litedb.h states.
std::string settings_allowing_temp(std::string settings,
                                   const std::string &before) {
  if (before.find("|temp|") != std::string::npos) return settings;
  const std::string opened = ",1|temp|\ntemp_schema=\n";
  const std::size_t at = settings.find(opened);
  if (at != std::string::npos) settings.replace(at, opened.size(), "\n");
  return settings;
}

// The settings as read, without the counts that follow the file's bytes.
std::string without_file_counts(const std::string &settings) {
  std::string out;
  std::size_t at = 0;
  while (at < settings.size()) {
    std::size_t end = settings.find('\n', at);
    end = end == std::string::npos ? settings.size() : end + 1;
    const std::string_view line(settings.data() + at, end - at);
    if (line.rfind("page_count=", 0) != 0 &&
        line.rfind("freelist_count=", 0) != 0)
      out.append(line);
    at = end;
  }
  return out;
}

// What a failed call must leave as it was.
struct reading {
  std::string settings;  // every setting, the schemas, the transaction
  std::string bytes;     // of the main database
  std::string temp;      // rows of the temp tables
  sqlite3_int64 changes = 0;
};

reading read(sqlite3 *conn, long &budget) {
  budget = 100;
  reading r{connection_state::settings_and_schema(conn), "", "",
            sqlite3_total_changes64(conn)};
  budget = 100;
  r.temp = temp_rows(conn);
  r.bytes = bytes_of(conn);
  return r;
}

// True when SQLite reads the text as a pragma (not an EXPLAIN of one): the
// statement that may change a setting and still be reported as STEP. Asked
// of a connection of no consequence, with the pragma held off.
bool lone_pragma(const std::string &text) {
  static bool saw_pragma = false;
  static sqlite3 *scratch = [] {
    sqlite3 *db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
    sqlite3_set_authorizer(
        db,
        [](void *, int action, const char *, const char *, const char *,
           const char *) {
          if (action != SQLITE_PRAGMA) return SQLITE_OK;
          saw_pragma = true;
          return SQLITE_IGNORE;
        },
        nullptr);
    return db;
  }();
  saw_pragma = false;
  sqlite3_stmt *stmt = nullptr;
  sqlite3_prepare_v3(scratch, text.data(), static_cast<int>(text.size()), 0,
                     &stmt, nullptr);
  const bool pragma =
      saw_pragma && stmt != nullptr && sqlite3_stmt_isexplain(stmt) == 0;
  sqlite3_finalize(stmt);
  return pragma;
}

// What a plain connection, given `before`, keeps of the text's statement
// when its one step fails there too: the main database's bytes (OR FAIL
// keeps the rows before the failure). Nothing when it yields a row or
// finishes there instead, as a failed exec_sql then keeps nothing.
std::optional<std::string> kept_by_sqlite(const std::string &before,
                                          const std::string &sql,
                                          long &budget) {
  sqlite3 *plain = nullptr;
  if (sqlite3_open(":memory:", &plain) != SQLITE_OK) std::abort();
  limit(plain, &budget);
  load(plain, before);
  budget = 100;
  sqlite3_stmt *stmt = nullptr;
  std::optional<std::string> kept;
  if (sqlite3_prepare_v2(plain, sql.data(), static_cast<int>(sql.size()), &stmt,
                         nullptr) == SQLITE_OK &&
      stmt != nullptr) {
    const int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
      kept = std::string(bytes_of(plain));
  } else {
    sqlite3_finalize(stmt);
  }
  sqlite3_close(plain);
  return kept;
}

// Counts the statements of the text that a call starts. Triggers, a
// virtual table's own statements (fts3 prepares PRAGMA page_size while the
// text compiles) and litedb's savepoint are not the text's, and run nested
// in, or beside, its one statement.
struct counting {
  const std::string *text;
  int started;
};

int count_statement(unsigned /*type*/, void *context, void *p, void *x) {
  auto *const c = static_cast<counting *>(context);
  auto *const stmt = static_cast<sqlite3_stmt *>(p);
  if (std::strncmp(static_cast<const char *>(x), "--", 2) == 0) return 0;
  sqlite3 *const conn = sqlite3_db_handle(stmt);
  for (sqlite3_stmt *s = sqlite3_next_stmt(conn, nullptr); s != nullptr;
       s = sqlite3_next_stmt(conn, s)) {
    if (s != stmt && sqlite3_stmt_busy(s) != 0) return 0;
  }
  const char *const sql = sqlite3_sql(stmt);
  for (const char *guard :
       {"SAVEPOINT litedb_row_guard", "RELEASE litedb_row_guard",
        "ROLLBACK TO litedb_row_guard", "ROLLBACK"}) {
    if (std::strcmp(sql, guard) == 0) return 0;
  }
  if (c->text->find(sql) == std::string::npos) return 0;
  ++c->started;
  return 0;
}

// What an input may set for the whole process goes back to SQLite's
// defaults, so that the next input starts as the first did.
void reset_process_settings() {
  sqlite3_hard_heap_limit64(0);
  sqlite3_soft_heap_limit64(0);
  sqlite3 *db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
  exec_or_abort(db, "PRAGMA temp_store_directory=''");
  sqlite3_close(db);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const std::string sql(reinterpret_cast<const char *>(data), size);
  const std::string &image = made_by_another_connection();

  {
    std::string path = ":memory:";
    litedb db(path);
    if (db.litedb_open() != Status::STATUS_OK) std::abort();
    sqlite3 *const conn = db.get_db_handler();
    long budget = 0;
    limit(conn, &budget);
    load(conn, image);
    counting count{&sql, 0};
    sqlite3_trace_v2(conn, SQLITE_TRACE_STMT, count_statement, &count);

    // A fresh handle over the image always reads back the same; reading it
    // on this one would connect the tables before the text is judged.
    static const reading fresh = [&] {
      std::string other_path = ":memory:";
      litedb other(other_path);
      if (other.litedb_open() != Status::STATUS_OK) std::abort();
      load(other.get_db_handler(), image);
      long other_budget = 0;
      limit(other.get_db_handler(), &other_budget);
      return read(other.get_db_handler(), other_budget);
    }();
    reading since;  // what the first call left, when it left something
    const reading *before = &fresh;
    // A lone pragma reported as STEP may have set what it names; its file,
    // its temp tables and the rest of the connection are still checked.
    const bool lone = lone_pragma(sql);

    // Two calls: the second sees what the first left behind (a table, an
    // open transaction, a changed setting).
    bool reads_as_before = true;  // the connection, since *before was read
    for (int round = 0; round < 2; ++round) {
      if (!reads_as_before) {
        since = read(conn, budget);
        before = &since;
      }
      budget = 100;
      count.started = 0;
      const Status s = db.exec_sql(sql);
      if (count.started > 1) std::abort();
      if (s != Status::STATUS_OK && s != Status::STATUS_DB_ERR_PREPARE &&
          s != Status::STATUS_DB_ERR_STEP)
        std::abort();
      reads_as_before = s != Status::STATUS_OK;
      if (s != Status::STATUS_OK) {
        const bool may_have_set = s == Status::STATUS_DB_ERR_STEP && lone;
        // A failed step keeps exactly what SQLite keeps of the statement
        // (nothing, where it yields a row), no more and no less; that is
        // where the next call starts, and the file's own counts follow it.
        // A refused text keeps nothing.
        std::optional<std::string> kept;
        if (s == Status::STATUS_DB_ERR_STEP)
          kept = kept_by_sqlite(before->bytes, sql, budget);
        if (bytes_of(conn) != (kept ? *kept : before->bytes)) std::abort();
        const bool file_as_before = bytes_of(conn) == before->bytes;
        budget = 100;
        if (!may_have_set) {
          std::string settings = settings_allowing_temp(
              connection_state::settings_and_schema(conn), before->settings);
          if ((file_as_before ? settings : without_file_counts(settings)) !=
              (file_as_before ? before->settings
                              : without_file_counts(before->settings)))
            std::abort();
        }
        budget = 100;
        if (temp_rows(conn) != before->temp) std::abort();
        // A statement that ran and was undone still counts its rows
        // changed; a refused text ran nothing.
        if (s == Status::STATUS_DB_ERR_PREPARE &&
            sqlite3_total_changes64(conn) != before->changes)
          std::abort();
        reads_as_before = file_as_before && !may_have_set;
      }
      budget = 100;
      if (!db.is_db_open() ||
          db.exec_sql("SELECT 1 WHERE 0") != Status::STATUS_OK)
        std::abort();
    }
  }
  reset_process_settings();
  return 0;
}
