// SPDX-License-Identifier: MIT
//
// Opening a handle: the paths it refuses, what the constructor, a failed
// open and destruction leave, the calls refused without a connection, and
// what a handle gives back when it goes.
#include <gtest/gtest.h>
#include <litedb/litedb.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"
#include "print_status.h"
#include "support.h"

namespace {

// Paths refused before SQLite sees them: empty, holding a NUL (SQLite would
// stop there and create "cut.db"), or naming a directory (SQLite would fold
// the last component away and create that file).
struct RefusedPath {
  const char *name;
  std::string file;  // in the test's directory, but for the empty path
};

class RefusedPathTest : public LitedbTest,
                        public ::testing::WithParamInterface<RefusedPath> {};

TEST_P(RefusedPathTest, is_refused_and_creates_nothing) {
  std::filesystem::create_directory(path("sub"));
  const RefusedPath &c = GetParam();
  std::string name = c.file.empty() ? "" : path(c.file);
  litedb db(name);
  EXPECT_EQ(db.litedb_open(), Status::STATUS_INNER_ERR);
  EXPECT_FALSE(db.is_db_open());
  EXPECT_EQ(db.get_db_handler(), nullptr);
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"sub"});
  EXPECT_TRUE(std::filesystem::is_empty(path("sub")));
}

std::vector<RefusedPath> refused_paths() {
  std::vector<RefusedPath> cases = {{"empty", ""}, {"nul", "cut.db\0.real"s}};
  for (const testsupport::NamedPath &p : testsupport::kDirectoryPaths)
    cases.push_back({p.name, p.path});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Paths, RefusedPathTest,
                         ::testing::ValuesIn(refused_paths()),
                         testsupport::CaseName());

TEST_F(LitedbTest, constructor_takes_the_callers_string) {
  std::string name = path();
  const std::string copy = name;
  litedb db(name);
  EXPECT_NE(name, copy);  // moved from
  EXPECT_FALSE(db.is_db_open());
  EXPECT_TRUE(dir_.entries().empty()) << "the constructor touched the disk";
}

TEST_F(LitedbTest, new_file_becomes_a_database_holding_the_table) {
  std::string name = path();
  {
    litedb db(name);
    ASSERT_EQ(db.litedb_open(), Status::STATUS_OK);
    EXPECT_TRUE(db.is_db_open());
    EXPECT_NE(db.get_db_handler(), nullptr);
    EXPECT_TRUE(exec_reports(db,
                             "CREATE TABLE users (id INTEGER PRIMARY KEY, "
                             "name TEXT, age INTEGER);",
                             Status::STATUS_OK));
  }
  Db check(path(), SQLITE_OPEN_READONLY);
  EXPECT_EQ(check.query("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(check.query("SELECT name FROM pragma_table_info('users')"),
            "id,name,age");
}

// Only a relative name that begins with "file:" could be read as a URI; an
// absolute path holding "file:" is that file, where it says.
TEST_F(LitedbTest, absolute_path_holding_file_colon_is_that_file) {
  std::string name = path("file:users.db");
  litedb db(name);
  ASSERT_EQ(db.litedb_open(), Status::STATUS_OK);
  EXPECT_EQ(db.exec_sql("CREATE TABLE a(x)"), Status::STATUS_OK);
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"file:users.db"});
}

TEST_F(LitedbTest, second_open_keeps_the_same_handle) {
  std::string name = path();
  litedb db(name);
  ASSERT_EQ(db.litedb_open(), Status::STATUS_OK);
  sqlite3 *const first = db.get_db_handler();
  EXPECT_EQ(db.litedb_open(), Status::STATUS_OK);
  EXPECT_EQ(db.get_db_handler(), first);
}

// What a failed open leaves, the object closed: Handles/NotOpen.
TEST_F(LitedbTest, failed_open_then_a_retry_works) {
  std::string name = path("later/test.db");
  litedb db(name);
  ASSERT_EQ(db.litedb_open(), Status::STATUS_INNER_ERR);
  std::filesystem::create_directory(path("later"));
  EXPECT_EQ(db.litedb_open(), Status::STATUS_OK);
  EXPECT_TRUE(db.is_db_open());
  EXPECT_EQ(db.exec_sql("CREATE TABLE a(x)"), Status::STATUS_OK);
}

TEST_F(LitedbTest, destruction_rolls_back_an_open_transaction) {
  Db(path()).exec("CREATE TABLE t(x)");
  {
    std::string name = path();
    litedb db(name);
    ASSERT_EQ(db.litedb_open(), Status::STATUS_OK);
    ASSERT_EQ(db.exec_sql("BEGIN"), Status::STATUS_OK);
    ASSERT_EQ(db.exec_sql("INSERT INTO t VALUES(1)"), Status::STATUS_OK);
  }
  // A connection left open would still hold its lock, and its journal would
  // still stand beside the file: another writer could not begin.
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"test.db"});
  Db other(path());
  EXPECT_EQ(sqlite3_exec(other.get(),
                         "BEGIN IMMEDIATE; INSERT INTO t VALUES(2); "
                         "COMMIT",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(other.get());
  EXPECT_EQ(other.query("SELECT x FROM t"), "2");
}

// How a case opens its handle before its calls.
enum class Open {
  never,
  fails,  // its directory does not exist
  succeeds,
};

// A handle never opened, or whose open failed, is closed: each call that
// needs a connection is refused, silently, and no file is made.
struct NotOpenCase {
  const char *name;
  Open open;
  Status (*call)(litedb &);
};

class NotOpen : public LitedbTest,
                public ::testing::WithParamInterface<NotOpenCase> {};

TEST_P(NotOpen, call_is_refused_silently) {
  const NotOpenCase &c = GetParam();
  std::string name = c.open == Open::fails ? path("later/test.db") : path();
  litedb db(name);
  if (c.open == Open::fails) {
    EXPECT_EQ(db.litedb_open(), Status::STATUS_INNER_ERR);
  }
  EXPECT_FALSE(db.is_db_open());
  EXPECT_EQ(db.get_db_handler(), nullptr);
  CaptureStderr();
  EXPECT_EQ(c.call(db), Status::STATUS_DB_DB_NOT_OPEN);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_TRUE(dir_.entries().empty());
}

Status exec(litedb &db) { return db.exec_sql("CREATE TABLE a(x)"); }
Status busy_timeout(litedb &db) { return db.set_busy_timeout(100); }

INSTANTIATE_TEST_SUITE_P(
    Handles, NotOpen,
    ::testing::Values(
        NotOpenCase{"exec_before_open", Open::never, exec},
        NotOpenCase{"busy_timeout_before_open", Open::never, busy_timeout},
        NotOpenCase{"exec_after_a_failed_open", Open::fails, exec},
        NotOpenCase{"busy_timeout_after_a_failed_open", Open::fails,
                    busy_timeout}),
    testsupport::CaseName());

// Whatever path a handle took, destroying it gives back every byte SQLite
// allocated for it and every file descriptor it opened.
struct Call {
  std::string sql;
  Status expected;
};

struct LifetimeCase {
  const char *name;
  Open open;
  std::vector<Call> calls;
};

class Lifetime : public LitedbTest,
                 public ::testing::WithParamInterface<LifetimeCase> {
 protected:
  static int open_fds() {
    int n = 0;
    for ([[maybe_unused]] const auto &e :
         std::filesystem::directory_iterator("/proc/self/fd"))
      ++n;
    return n;
  }
};

TEST_P(Lifetime, destruction_returns_memory_and_descriptors) {
  const LifetimeCase &c = GetParam();
  {
    // SQLite keeps a little for the whole process on first use.
    std::string warm = path("warm.db");
    litedb db(warm);
    ASSERT_EQ(db.litedb_open(), Status::STATUS_OK);
    ASSERT_EQ(db.exec_sql("CREATE TABLE IF NOT EXISTS w(x)"),
              Status::STATUS_OK);
  }
  const sqlite3_int64 memory_before = sqlite3_memory_used();
  const int fds_before = open_fds();
  std::string lines;
  CaptureStderr();
  {
    std::string name = c.open == Open::fails ? path("missing/x.db") : path();
    litedb db(name);
    if (c.open != Open::never) {
      const Status expected =
          c.open == Open::fails ? Status::STATUS_INNER_ERR : Status::STATUS_OK;
      EXPECT_EQ(db.litedb_open(), expected);
      EXPECT_EQ(db.litedb_open(), expected);
    }
    for (const Call &call : c.calls) {
      EXPECT_EQ(db.exec_sql(call.sql), call.expected) << call.sql;
      lines += stderr_line(call.expected);
    }
  }
  EXPECT_EQ(GetCapturedStderr(), lines);
  EXPECT_EQ(sqlite3_memory_used(), memory_before);
  EXPECT_EQ(open_fds(), fds_before);
}

std::vector<Call> many_calls() {
  std::vector<Call> calls = {{"CREATE TABLE a(x)", Status::STATUS_OK}};
  calls.insert(calls.end(), 100,
               {"INSERT INTO a VALUES(1)", Status::STATUS_OK});
  calls.push_back({"CREAT", Status::STATUS_DB_ERR_PREPARE});
  calls.push_back({"SELECT x FROM a", Status::STATUS_DB_ERR_STEP});
  return calls;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Lifetime,
    ::testing::Values(
        LifetimeCase{"never_opened", Open::never, {}},
        LifetimeCase{"open_failed",
                     Open::fails,
                     {{"CREATE TABLE a(x)", Status::STATUS_DB_DB_NOT_OPEN}}},
        LifetimeCase{"created",
                     Open::succeeds,
                     {{"CREATE TABLE a(x)", Status::STATUS_OK}}},
        LifetimeCase{"prepare_failed",
                     Open::succeeds,
                     {{"CREATE TABLE a(x); CREATE TABLE b(x)",
                       Status::STATUS_DB_ERR_PREPARE}}},
        LifetimeCase{"step_failed",
                     Open::succeeds,
                     {{"SELECT 1", Status::STATUS_DB_ERR_STEP}}},
        LifetimeCase{"refused_rows",
                     Open::succeeds,
                     {{"PRAGMA journal_mode=WAL", Status::STATUS_DB_ERR_STEP}}},
        LifetimeCase{"many_calls", Open::succeeds, many_calls()}),
    testsupport::CaseName());

}  // namespace
