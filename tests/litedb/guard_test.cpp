// SPDX-License-Identifier: MIT
//
// What a statement's step leaves: what a failed one keeps, the savepoint
// that guards one that may yield rows. A call into the object during it:
// Reentry (judge_test.cpp).
#include <gtest/gtest.h>
#include <litedb/litedb.h>
#include <sqlite3.h>

#include <string>

#include "connection_state.h"
#include "fixtures.h"
#include "print_status.h"
#include "support.h"

namespace {

// What a statement asks SQLite to keep when it fails stays, as SQLite
// documents for its conflict clauses and RAISE: the call still fails.
struct KeptCase {
  const char *name;
  const char *setup;  // on the handle's connection
  const char *prime;  // likewise, after setup: a transaction, or null
  const char *sql;
  const char *rows;  // of table u afterwards
  int autocommit;    // afterwards
};

class KeptByTheStatement : public OnSeededDatabase,
                           public ::testing::WithParamInterface<KeptCase> {};

TEST_P(KeptByTheStatement, what_it_asks_for_stays) {
  const KeptCase &c = GetParam();
  sqlite3 *const conn = db_.get_db_handler();
  ASSERT_EQ(sqlite3_exec(conn, c.setup, nullptr, nullptr, nullptr), SQLITE_OK);
  if (c.prime != nullptr) {
    ASSERT_EQ(sqlite3_exec(conn, c.prime, nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  EXPECT_TRUE(exec_reports(db_, c.sql, Status::STATUS_DB_ERR_STEP));
  EXPECT_EQ(connection_state::rows(conn, "SELECT group_concat(x) FROM u"),
            c.rows);
  EXPECT_EQ(sqlite3_get_autocommit(conn), c.autocommit);
}

constexpr const char *kUnique =
    "CREATE TABLE u(x UNIQUE); INSERT INTO u VALUES(1)";
constexpr const char *kFailAtThree =
    "CREATE TABLE u(x); CREATE TRIGGER r BEFORE INSERT ON u WHEN new.x = 3 "
    "BEGIN SELECT RAISE(FAIL, 'three'); END";
constexpr const char *kRollbackAtThree =
    "CREATE TABLE u(x); INSERT INTO u VALUES(1); CREATE TRIGGER r BEFORE "
    "INSERT ON u WHEN new.x = 3 BEGIN SELECT RAISE(ROLLBACK, 'three'); END";

INSTANTIATE_TEST_SUITE_P(
    Conflicts, KeptByTheStatement,
    ::testing::Values(
        // The default, ABORT, undoes the statement: the contrast.
        KeptCase{"abort_undoes_the_statement", kUnique, nullptr,
                 "INSERT INTO u VALUES(2), (1)", "1", 1},
        KeptCase{"or_fail_keeps_earlier_rows", kUnique, nullptr,
                 "INSERT OR FAIL INTO u VALUES(2), (3), (1)", "1,2,3", 1},
        KeptCase{"update_or_fail_keeps_earlier_rows",
                 "CREATE TABLE u(x UNIQUE); INSERT INTO u VALUES(1), (2), (12)",
                 nullptr, "UPDATE OR FAIL u SET x = x + 10", "11,2,12", 1},
        KeptCase{"raise_fail_keeps_earlier_rows", kFailAtThree, nullptr,
                 "INSERT INTO u VALUES(1), (2), (3)", "1,2", 1},
        // fts4 prepares a pragma of its own when f first connects, here
        // while the statement compiles: the statement is no pragma for that.
        KeptCase{"or_fail_first_naming_a_full_text_table", kUnique, nullptr,
                 "INSERT OR FAIL INTO u SELECT column1 FROM (VALUES(2), (3), "
                 "(1)) WHERE EXISTS (SELECT 1 FROM f)",
                 "1,2,3", 1},
        // Inside the caller's transaction the guard is a nested savepoint:
        // what is kept stays in the transaction, which goes on.
        KeptCase{"or_fail_in_the_callers_transaction", kUnique,
                 "BEGIN; INSERT INTO u VALUES(2)",
                 "INSERT OR FAIL INTO u VALUES(3), (1)", "1,2,3", 0},
        KeptCase{"guarded_or_fail_in_the_callers_transaction", kUnique,
                 "BEGIN; INSERT INTO u VALUES(2)",
                 "INSERT OR FAIL INTO u SELECT column1 FROM (VALUES(3), (1)) "
                 "WHERE EXISTS (SELECT 1 FROM f)",
                 "1,2,3", 0},
        KeptCase{"or_rollback_ends_the_callers_transaction", kUnique,
                 "BEGIN; INSERT INTO u VALUES(2)",
                 "INSERT OR ROLLBACK INTO u VALUES(1)", "1", 1},
        KeptCase{"raise_rollback_ends_the_callers_transaction",
                 kRollbackAtThree, "BEGIN; INSERT INTO u VALUES(2)",
                 "INSERT INTO u VALUES(3)", "1", 1}),
    testsupport::CaseName());

// PRAGMA incremental_vacuum has no columns, yet yields a row for each page
// it frees: reported as a failed step, it must free none, alone or inside
// the caller's transaction, and leave no savepoint of its guard behind.
TEST_F(LitedbTest, incremental_vacuum_that_yields_rows_frees_nothing) {
  Db(path()).exec(
      "PRAGMA auto_vacuum=INCREMENTAL; CREATE TABLE t(x);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
      "WHERE i < 200) INSERT INTO t SELECT randomblob(500) FROM n;"
      "DELETE FROM t;");
  const std::string free_pages = Db(path()).query("PRAGMA freelist_count");
  ASSERT_NE(free_pages, "0");
  const std::string before = testsupport::read_file(path());
  std::string name = path();
  litedb db(name);
  ASSERT_EQ(db.litedb_open(), Status::STATUS_OK);
  sqlite3 *const conn = db.get_db_handler();
  for (const bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction ? "in the caller's transaction" : "alone");
    if (in_transaction) {
      ASSERT_EQ(db.exec_sql("BEGIN"), Status::STATUS_OK);
    }
    EXPECT_TRUE(exec_reports(db, "PRAGMA incremental_vacuum",
                             Status::STATUS_DB_ERR_STEP));
    EXPECT_EQ(connection_state::rows(conn, "PRAGMA freelist_count"),
              free_pages);
    EXPECT_NE(sqlite3_exec(conn, "RELEASE litedb_row_guard", nullptr, nullptr,
                           nullptr),
              SQLITE_OK)
        << "the savepoint was left open";
    EXPECT_EQ(sqlite3_get_autocommit(conn), in_transaction ? 0 : 1);
    EXPECT_TRUE(testsupport::read_file(path()) == before) << "pages were freed";
    if (in_transaction) {
      ASSERT_EQ(db.exec_sql("ROLLBACK"), Status::STATUS_OK);
    }
  }
}

// A statement that may yield rows runs inside a savepoint; one that
// finishes leaves none behind, inside the caller's transaction or not.
TEST_F(OnSeededDatabase, guarded_statement_that_finishes_leaves_no_savepoint) {
  sqlite3 *const conn = db_.get_db_handler();
  for (const bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction ? "in the caller's transaction" : "alone");
    if (in_transaction) {
      ASSERT_EQ(db_.exec_sql("BEGIN"), Status::STATUS_OK);
    }
    EXPECT_EQ(db_.exec_sql("SELECT x FROM t WHERE x > 5"), Status::STATUS_OK);
    EXPECT_EQ(sqlite3_get_autocommit(conn), in_transaction ? 0 : 1);
    EXPECT_NE(sqlite3_exec(conn, "RELEASE litedb_row_guard", nullptr, nullptr,
                           nullptr),
              SQLITE_OK)
        << "the savepoint was left open";
    if (in_transaction) {
      ASSERT_EQ(db_.exec_sql("COMMIT"), Status::STATUS_OK);
    }
  }
}

// A statement that wrote without yielding a row is committed when it
// finishes; where another connection's lock refuses the commit, its work is
// rolled back and no transaction is left open.
TEST_F(OnSeededDatabase, refused_commit_of_a_guarded_statement_is_undone) {
  sqlite3 *const conn = db_.get_db_handler();
  connection_state::rows(conn, "SELECT a FROM big WHERE a = 1");
  Db reader(path());
  reader.exec("BEGIN; SELECT count(*) FROM t;");
  const std::string file_before = testsupport::read_file(path());
  const std::string before = connection_state::fingerprint(conn);

  EXPECT_TRUE(exec_reports(db_, "SELECT * FROM pragma_optimize",
                           Status::STATUS_DB_ERR_STEP));
  EXPECT_EQ(connection_state::fingerprint(conn), before);
  EXPECT_TRUE(testsupport::read_file(path()) == file_before)
      << "the file changed";

  reader.exec("COMMIT");
  connection_state::rows(conn, "SELECT a FROM big WHERE a = 1");
  EXPECT_EQ(db_.exec_sql("SELECT * FROM pragma_optimize"), Status::STATUS_OK);
  EXPECT_EQ(
      connection_state::rows(conn,
                             "SELECT count(*) FROM sqlite_schema WHERE name = "
                             "'sqlite_stat1'"),
      "1")
      << "the optimizer had nothing to do: the case shows nothing";
}

// The premise of Texts/StepFailed's fts4_optimize case (texts_test.cpp):
// SQLite calls the statement read-only and yields a row, yet it writes,
// merging f's segments.
TEST_F(OnSeededDatabase,
       fts4_optimize_writes_though_sqlite_calls_it_read_only) {
  Db other(path());
  sqlite3_stmt *stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other.get(), "SELECT optimize(f) FROM f LIMIT 1",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  EXPECT_NE(sqlite3_stmt_readonly(stmt), 0);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  sqlite3_finalize(stmt);
  EXPECT_EQ(other.query("SELECT count(*) FROM f_segdir"), "1")
      << "three segments were not merged: StepFailed's fts4_optimize case "
         "shows nothing";
}

// A function may act outside the database, where no rollback reaches:
// fts3_tokenizer's two-argument form registers a tokenizer.
TEST_F(OnSeededDatabase, function_acting_outside_the_database_stays_done) {
  sqlite3 *const conn = db_.get_db_handler();
  ASSERT_EQ(connection_state::rows(conn, "SELECT fts3_tokenizer('other')"),
            "error: unknown tokenizer: other");
  CaptureStderr();
  EXPECT_EQ(db_.exec_sql("SELECT fts3_tokenizer('other', "
                         "fts3_tokenizer('simple')) IS NOT NULL"),
            Status::STATUS_DB_ERR_STEP);
  EXPECT_EQ(GetCapturedStderr(), kStepFailed);
  EXPECT_EQ(
      connection_state::rows(
          conn, "SELECT fts3_tokenizer('other') = fts3_tokenizer('simple')"),
      "1");
}

}  // namespace
