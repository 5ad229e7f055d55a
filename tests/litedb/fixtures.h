// SPDX-License-Identifier: MIT
//
// What the class's tests share: their fixtures, each test in a directory of
// its own, one assertion on a call of exec_sql and what it writes to
// standard error, and the names every test file uses.
#ifndef LITEDB_TESTS_LITEDB_FIXTURES_H
#define LITEDB_TESTS_LITEDB_FIXTURES_H

#include <gtest/gtest.h>
#include <litedb/litedb.h>
#include <sqlite3.h>

#include <cstddef>
#include <string>
#include <utility>

#include "print_status.h"
#include "support.h"

namespace litedb_tests {

using testsupport::stderr_line;

// exec_sql's result and all that the call writes to standard error (by
// default the line of that result), as one assertion:
// EXPECT_TRUE(exec_reports(db, sql, expected)). Its failure quotes the text,
// so that a failing case of a table says which.
inline ::testing::AssertionResult exec_reports(litedb &db, std::string sql,
                                               Status expected,
                                               const std::string &err) {
  // The text is moved into the call; a 4 GiB one is quoted by its start.
  constexpr std::size_t kQuoted = 200;
  const std::size_t size = sql.size();
  std::string quoted = ::testing::PrintToString(sql.substr(0, kQuoted));
  if (size > kQuoted) quoted += "... (" + std::to_string(size) + " bytes)";
  ::testing::internal::CaptureStderr();
  const Status got = db.exec_sql(std::move(sql));
  const std::string written = ::testing::internal::GetCapturedStderr();
  if (got == expected && written == err) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "exec_sql(" << quoted << ") returned "
         << ::testing::PrintToString(got) << ", expected "
         << ::testing::PrintToString(expected) << "; wrote "
         << ::testing::PrintToString(written) << " to standard error, expected "
         << ::testing::PrintToString(err);
}
inline ::testing::AssertionResult exec_reports(litedb &db, std::string sql,
                                               Status expected) {
  return exec_reports(db, std::move(sql), expected, stderr_line(expected));
}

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
    EXPECT_TRUE(exec_reports(db_, "CREATE TABLE z(x)", Status::STATUS_OK))
        << "connection unusable after the call";
  }

  std::string name_ = path();
  litedb db_{name_};
};

}  // namespace litedb_tests

// The names each test file uses, in the unnamed namespace where it keeps its
// cases: gtest finds a case's operator<< there, by argument-dependent lookup.
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using namespace std::string_literals;
using litedb_tests::exec_reports;
using litedb_tests::LitedbTest;
using litedb_tests::OnSeededDatabase;
using litedb_tests::stderr_line;
using testsupport::Db;
using testsupport::kPrepareFailed;
using testsupport::kStepFailed;
using testsupport::operator<<;

}  // namespace

#endif  // LITEDB_TESTS_LITEDB_FIXTURES_H
