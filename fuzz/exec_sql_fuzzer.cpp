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
//     tables' rows. The exceptions are SQLite's own: the settings after a
//     single pragma reported as STEP (one that sets a value and returns it
//     as a row takes effect), and what a statement that fails asks SQLite
//     to keep (OR FAIL keeps the rows before the failure), which a plain
//     connection given the same database and text must keep alike;
//   - no call ran more than one statement of its text.
// The checks themselves are oracles.h's.
#include <litedb/litedb.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "module_tables.h"
#include "oracles.h"

namespace {

// The database every input starts from, as a plain connection wrote it:
// the module tables, and an ordinary table with a UNIQUE column.
const std::string &made_by_another_connection() {
  static const std::string image = [] {
    sqlite3 *db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK ||
        !module_tables::make(db, 3000))
      std::abort();
    oracles::exec_or_abort(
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
    oracles::limit(conn, &budget);
    oracles::load(conn, image);
    oracles::counting count{&sql, 0};
    sqlite3_trace_v2(conn, SQLITE_TRACE_STMT, oracles::count_statement, &count);

    // A fresh handle over the image always reads back the same; reading it
    // on this one would connect the tables before the text is judged.
    static const oracles::reading fresh = [&] {
      std::string other_path = ":memory:";
      litedb other(other_path);
      if (other.litedb_open() != Status::STATUS_OK) std::abort();
      oracles::load(other.get_db_handler(), image);
      long other_budget = 0;
      oracles::limit(other.get_db_handler(), &other_budget);
      return oracles::read(other.get_db_handler(), other_budget);
    }();
    oracles::reading after_first_call;  // read when that call left something
    const oracles::reading *before = &fresh;
    const bool is_lone_pragma = oracles::lone_pragma(sql);

    // Two calls: the second sees what the first left behind (a table, an
    // open transaction, a changed setting).
    bool reads_as_before = true;  // the connection, since *before was read
    for (int round = 0; round < 2; ++round) {
      if (!reads_as_before) {
        after_first_call = oracles::read(conn, budget);
        before = &after_first_call;
      }
      budget = 100;
      count.started = 0;
      const Status result = db.exec_sql(sql);
      if (count.started > 1) std::abort();
      if (result != Status::STATUS_OK &&
          result != Status::STATUS_DB_ERR_PREPARE &&
          result != Status::STATUS_DB_ERR_STEP)
        std::abort();
      // What succeeded may have changed anything: the next call is checked
      // against a new reading.
      reads_as_before = result != Status::STATUS_OK &&
                        oracles::check_failed_call(conn, result, *before, sql,
                                                   is_lone_pragma, budget);
      budget = 100;
      if (!db.is_db_open() ||
          db.exec_sql("SELECT 1 WHERE 0") != Status::STATUS_OK)
        std::abort();
    }
  }
  oracles::reset_process_settings();
  return 0;
}
