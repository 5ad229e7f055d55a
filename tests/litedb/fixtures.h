// SPDX-License-Identifier: MIT
//
// What the class's tests share: their fixtures, each test in a directory of
// its own, and the line exec_sql writes to standard error with a result.
#ifndef LITEDB_TESTS_LITEDB_FIXTURES_H
#define LITEDB_TESTS_LITEDB_FIXTURES_H

#include <gtest/gtest.h>
#include <litedb/litedb.h>
#include <sqlite3.h>

#include <string>

#include "print_status.h"
#include "support.h"

namespace litedb_tests {

using testsupport::stderr_line;

// Every test gets its own directory: several check that a call created
// nothing on disk, or exactly one file.
class LitedbTest : public ::testing::Test {
 protected:
  std::string path(const std::string &name = "test.db") const {
    return dir_.file(name);
  }
  testsupport::TempDir dir_;
};

// A database holding table t with one row, an indexed table big of 2,000
// rows (PRAGMA optimize leaves a table with few rows alone) and a full-text
// table f of three segments (one per transaction, for its optimize() to
// merge), and a handle open on it.
class OnSeededDatabase : public LitedbTest {
 protected:
  void SetUp() override {
    LITEDB_NEEDS_SQLITE_OPTION("ENABLE_FTS3");  // fts4 too
    testsupport::Db(path()).exec(
        "CREATE TABLE t(x); INSERT INTO t VALUES(1);"
        "CREATE TABLE big(a); CREATE INDEX big_a ON big(a);"
        "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n "
        "WHERE i < 2001) INSERT INTO big SELECT i FROM n;"
        "CREATE VIRTUAL TABLE f USING fts4(a); INSERT INTO f VALUES('one');"
        "INSERT INTO f VALUES('two'); INSERT INTO f VALUES('three');");
    ASSERT_EQ(db_.litedb_open(), Status::STATUS_OK);
  }
  // Names of the tables in the file, sorted.
  std::string tables() {
    return testsupport::Db(path(), SQLITE_OPEN_READONLY)
        .query(
            "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master "
            "WHERE type='table' ORDER BY name)");
  }
  void expect_usable() {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(db_.exec_sql("CREATE TABLE z(x)"), Status::STATUS_OK)
        << "connection unusable after the call";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }

  std::string name_ = path();
  litedb db_{name_};
};

}  // namespace litedb_tests

#endif  // LITEDB_TESTS_LITEDB_FIXTURES_H
