// SPDX-License-Identifier: MIT
#include "oracles.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "connection_state.h"

namespace oracles {

namespace {

// Keeps one input from running forever or growing without bound; the
// budget is far above anything a single step of real work needs.
int stop_long_steps(void *budget) {
  return --*static_cast<long *>(budget) < 0 ? 1 : 0;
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
// pragma names it, which litedb(3) states.
std::string settings_allowing_temp(std::string settings,
                                   const std::string &settings_before) {
  if (settings_before.find("|temp|") != std::string::npos) return settings;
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

}  // namespace

void limit(sqlite3 *conn, long *budget) {
  sqlite3_progress_handler(conn, 1000, stop_long_steps, budget);
  sqlite3_limit(conn, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(conn, SQLITE_LIMIT_LENGTH, 1 << 20);
}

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

void exec_or_abort(sqlite3 *conn, const char *sql) {
  if (sqlite3_exec(conn, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    std::abort();
}

std::string_view bytes_of(sqlite3 *conn) {
  sqlite3_int64 size = 0;
  const unsigned char *bytes =
      sqlite3_serialize(conn, "main", &size, SQLITE_SERIALIZE_NOCOPY);
  return bytes == nullptr
             ? std::string_view("(none)")
             : std::string_view(reinterpret_cast<const char *>(bytes),
                                static_cast<std::size_t>(size));
}

reading read(sqlite3 *conn, long &budget) {
  budget = 100;
  reading r{connection_state::settings_and_schema(conn), "", "",
            sqlite3_total_changes64(conn)};
  budget = 100;
  r.temp = temp_rows(conn);
  r.bytes = bytes_of(conn);
  return r;
}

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

std::optional<std::string> kept_by_sqlite(const std::string &bytes_before,
                                          const std::string &sql,
                                          long &budget) {
  sqlite3 *plain = nullptr;
  if (sqlite3_open(":memory:", &plain) != SQLITE_OK) std::abort();
  limit(plain, &budget);
  load(plain, bytes_before);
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

bool check_failed_call(sqlite3 *conn, Status result, const reading &before,
                       const std::string &sql, bool is_lone_pragma,
                       long &budget) {
  // A lone pragma reported as STEP may have set what it names: its file and
  // its temp tables are still checked, the settings it may have set not.
  const bool may_have_set =
      result == Status::STATUS_DB_ERR_STEP && is_lone_pragma;
  // A failed step keeps exactly what SQLite keeps of the statement
  // (nothing, where it yields a row), no more and no less; that is
  // where the next call starts, and the file's own counts follow it.
  // A refused text keeps nothing.
  std::optional<std::string> kept;
  if (result == Status::STATUS_DB_ERR_STEP)
    kept = kept_by_sqlite(before.bytes, sql, budget);
  const std::string_view now = bytes_of(conn);
  if (now != (kept ? *kept : before.bytes)) std::abort();
  const bool file_as_before = now == before.bytes;
  budget = 100;
  if (!may_have_set) {
    std::string settings = settings_allowing_temp(
        connection_state::settings_and_schema(conn), before.settings);
    if ((file_as_before ? settings : without_file_counts(settings)) !=
        (file_as_before ? before.settings
                        : without_file_counts(before.settings)))
      std::abort();
  }
  budget = 100;
  if (temp_rows(conn) != before.temp) std::abort();
  // A statement that ran and was undone still counts its rows
  // changed; a refused text ran nothing.
  if (result == Status::STATUS_DB_ERR_PREPARE &&
      sqlite3_total_changes64(conn) != before.changes)
    std::abort();
  return file_as_before && !may_have_set;
}

int count_statement(unsigned /*type*/, void *context, void *statement,
                    void *original_sql) {
  auto *const c = static_cast<counting *>(context);
  auto *const stmt = static_cast<sqlite3_stmt *>(statement);
  if (std::strncmp(static_cast<const char *>(original_sql), "--", 2) == 0)
    return 0;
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

void reset_process_settings() {
  sqlite3_hard_heap_limit64(0);
  sqlite3_soft_heap_limit64(0);
  sqlite3 *db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
  exec_or_abort(db, "PRAGMA temp_store_directory=''");
  sqlite3_close(db);
}

}  // namespace oracles
