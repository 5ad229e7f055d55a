// SPDX-License-Identifier: MIT
//
// Everything a caller can read back from a connection without changing it:
// the value of every setting a pragma reports, the schema (main and temp),
// the attached databases, whether a transaction is open and how many rows
// the connection has changed. Two readings that differ mean something was
// carried out. Used by the handle tests and by the fuzzer.
#ifndef LITEDB_TESTS_CONNECTION_STATE_H
#define LITEDB_TESTS_CONNECTION_STATE_H

#include <sqlite3.h>

#include <string>

namespace connection_state {

// Rows of a query into *out, columns joined by '|' and rows by ','. False
// when it could not run to its end, with SQLite's message in *error.
inline bool read_rows(sqlite3 *db, const char *sql, std::string *out,
                      std::string *error) {
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  int rc = 0;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    if (!out->empty()) *out += ',';
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i > 0) *out += '|';
      const unsigned char *t = sqlite3_column_text(st, i);
      *out += t != nullptr ? reinterpret_cast<const char *>(t) : "NULL";
    }
  }
  if (rc != SQLITE_DONE) *error = sqlite3_errmsg(db);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE;
}

// The rows, followed by " error: ..." (alone where nothing ran) when the
// query failed: a reading to compare, whatever happens.
inline std::string rows(sqlite3 *db, const char *sql) {
  std::string out;
  std::string error;
  if (!read_rows(db, sql, &out, &error))
    out += (out.empty() ? "error: " : " error: ") + error;
  return out;
}

// Every setting, the schemas, the attached databases and the transaction
// state: what a failed call must leave as it was.
inline std::string settings_and_schema(sqlite3 *db) {
  static const char *const pragmas[] = {"analysis_limit",
                                        "application_id",
                                        "auto_vacuum",
                                        "automatic_index",
                                        "busy_timeout",
                                        "cache_size",
                                        "cache_spill",
                                        "cell_size_check",
                                        "checkpoint_fullfsync",
                                        "count_changes",
                                        "defer_foreign_keys",
                                        "empty_result_callbacks",
                                        "encoding",
                                        "foreign_keys",
                                        "freelist_count",
                                        "full_column_names",
                                        "fullfsync",
                                        "hard_heap_limit",
                                        "ignore_check_constraints",
                                        "journal_mode",
                                        "journal_size_limit",
                                        "legacy_alter_table",
                                        "locking_mode",
                                        "max_page_count",
                                        "mmap_size",
                                        "page_count",
                                        "page_size",
                                        "query_only",
                                        "read_uncommitted",
                                        "recursive_triggers",
                                        "reverse_unordered_selects",
                                        "schema_version",
                                        "secure_delete",
                                        "short_column_names",
                                        "soft_heap_limit",
                                        "synchronous",
                                        "temp_store",
                                        "threads",
                                        "trusted_schema",
                                        "user_version",
                                        "wal_autocheckpoint",
                                        "writable_schema"};
  // The attached databases first: reading the temp schema opens the temp
  // database, so it is read only where something else already opened it.
  const std::string databases = rows(db, "PRAGMA database_list");
  std::string out = "database_list=" + databases + '\n';
  if (databases.find("|temp|") != std::string::npos)
    out += "temp_schema=" +
           rows(db,
                "SELECT type, name, tbl_name, sql FROM sqlite_temp_schema "
                "ORDER BY type, name") +
           '\n';
  out += "schema=" +
         rows(db,
              "SELECT type, name, tbl_name, sql FROM sqlite_schema "
              "ORDER BY type, name") +
         '\n';
  for (const char *name : pragmas) {
    out += name;
    out += '=';
    out += rows(db, (std::string("PRAGMA ") + name).c_str());
    out += '\n';
  }
  // Settings with no read form, seen through what they change.
  out += "case_sensitive_like=" + rows(db, "SELECT 'a' LIKE 'A'") + '\n';
  out += "autocommit=" + std::to_string(sqlite3_get_autocommit(db)) + '\n';
  return out;
}

// The above and the rows the connection has changed, which SQLite counts
// for every statement that ran, even when its work was then rolled back: a
// call refused before anything ran leaves this too as it was.
inline std::string fingerprint(sqlite3 *db) {
  return settings_and_schema(db) +
         "total_changes=" + std::to_string(sqlite3_total_changes64(db)) + '\n';
}

}  // namespace connection_state

#endif  // LITEDB_TESTS_CONNECTION_STATE_H
