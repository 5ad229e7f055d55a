// SPDX-License-Identifier: MIT
#include "litedb.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "connection_state.h"
#include "support.h"

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using namespace std::string_literals;
using testsupport::Db;
using testsupport::kPrepareFailed;
using testsupport::kStepFailed;
using testsupport::TempDir;

namespace {

// Every test gets its own directory: several check that a call created
// nothing on disk, or exactly one file.
class LitedbTest : public ::testing::Test {
 protected:
  std::string path(const std::string &name = "test.db") const {
    return dir_.file(name);
  }
  TempDir dir_;
};

TEST_F(LitedbTest, empty_path_is_refused_and_creates_nothing) {
  std::string name;
  litedb db(name);
  EXPECT_EQ(db.litedb_open(), Status::STATUS_INNER_ERR);
  EXPECT_FALSE(db.is_db_open());
  EXPECT_EQ(db.get_db_handler(), nullptr);
  EXPECT_TRUE(dir_.entries().empty());
}

TEST_F(LitedbTest, path_with_nul_is_refused_before_sqlite_sees_it) {
  // SQLite would stop at the NUL and create "cut.db".
  std::string name = path("cut.db") + std::string(1, '\0') + ".real";
  litedb db(name);
  EXPECT_EQ(db.litedb_open(), Status::STATUS_INNER_ERR);
  EXPECT_FALSE(db.is_db_open());
  EXPECT_TRUE(dir_.entries().empty());
}

// A path whose last component is empty, "." or ".." names a directory;
// SQLite would fold it into a file name and create that file.
class DirectoryPath : public LitedbTest,
                      public ::testing::WithParamInterface<const char *> {};

TEST_P(DirectoryPath, is_refused_and_creates_nothing) {
  std::filesystem::create_directory(path("sub"));
  std::string name = path(GetParam());
  litedb db(name);
  EXPECT_EQ(db.litedb_open(), Status::STATUS_INNER_ERR);
  EXPECT_FALSE(db.is_db_open());
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"sub"});
  EXPECT_TRUE(std::filesystem::is_empty(path("sub")));
}

INSTANTIATE_TEST_SUITE_P(Paths, DirectoryPath,
                         ::testing::Values("new.db/", "new.db/.", "new.db/..",
                                           "sub/", "sub/.", "sub/..",
                                           "sub/new.db/", "sub//"));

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
    CaptureStderr();
    EXPECT_EQ(db.exec_sql("CREATE TABLE users (id INTEGER PRIMARY KEY, "
                          "name TEXT, age INTEGER);"),
              Status::STATUS_OK);
    EXPECT_EQ(GetCapturedStderr(), "");
  }
  Db check(path(), SQLITE_OPEN_READONLY);
  EXPECT_EQ(check.query("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(check.query("SELECT name FROM pragma_table_info('users')"),
            "id,name,age");
}

TEST_F(LitedbTest, second_open_keeps_the_same_handle) {
  std::string name = path();
  litedb db(name);
  ASSERT_EQ(db.litedb_open(), Status::STATUS_OK);
  sqlite3 *const first = db.get_db_handler();
  EXPECT_EQ(db.litedb_open(), Status::STATUS_OK);
  EXPECT_EQ(db.get_db_handler(), first);
}

TEST_F(LitedbTest, failed_open_leaves_the_object_closed_and_a_retry_works) {
  std::string name = path("later/test.db");
  litedb db(name);
  EXPECT_EQ(db.litedb_open(), Status::STATUS_INNER_ERR);
  EXPECT_FALSE(db.is_db_open());
  EXPECT_EQ(db.get_db_handler(), nullptr);
  CaptureStderr();
  EXPECT_EQ(db.exec_sql("CREATE TABLE a(x)"), Status::STATUS_DB_DB_NOT_OPEN);
  EXPECT_EQ(GetCapturedStderr(), "");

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
  EXPECT_EQ(Db(path()).query("SELECT count(*) FROM t"), "0");
}

TEST_F(LitedbTest, exec_before_open_is_refused_silently) {
  std::string name = path();
  litedb db(name);
  CaptureStderr();
  EXPECT_EQ(db.exec_sql("CREATE TABLE a(x)"), Status::STATUS_DB_DB_NOT_OPEN);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_TRUE(dir_.entries().empty());
}

// A text whose length does not fit an int must not be cut to the part that
// does: 2^32 + n bytes would otherwise compile as its first n bytes.
// CTest runs it alone among the memory-heavy tests (RESOURCE_LOCK).
TEST_F(LitedbTest, text_longer_than_an_int_is_refused_not_truncated) {
  std::string name = path();
  litedb db(name);
  ASSERT_EQ(db.litedb_open(), Status::STATUS_OK);
  std::string sql = "CREATE TABLE a(x);";
  const std::size_t wrapped_len = sql.size();
  // Overcommit means a short machine kills the process rather than failing
  // the allocation, so ask first. The margin covers ASan's shadow memory.
  constexpr std::uint64_t kNeeded = std::uint64_t{5} << 30;
  const std::uint64_t room = testsupport::available_memory();
  if (room < kNeeded) {
    GTEST_SKIP() << "needs 5 GiB of memory for a 4 GiB text; " << (room >> 20)
                 << " MiB available";
  }
  std::string huge = sql;
  huge.resize((std::uint64_t{1} << 32) + wrapped_len, ' ');
  CaptureStderr();
  EXPECT_EQ(db.exec_sql(std::move(huge)), Status::STATUS_DB_ERR_PREPARE);
  EXPECT_EQ(GetCapturedStderr(), kPrepareFailed);
  EXPECT_EQ(db.exec_sql("SELECT 1 FROM a"), Status::STATUS_DB_ERR_PREPARE)
      << "table a was created";
}

// Whatever path a handle took, destroying it gives back every byte SQLite
// allocated for it and every file descriptor it opened.
struct Call {
  std::string sql;
  Status expected;
};

// How a case opens its handle before its calls.
enum class Open {
  never,
  fails,  // its directory does not exist
  succeeds,
};

struct LifetimeCase {
  const char *name;
  Open open;
  std::vector<Call> calls;
};

void PrintTo(const LifetimeCase &c, std::ostream *os) { *os << c.name; }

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
    for (const Call &call : c.calls)
      EXPECT_EQ(db.exec_sql(call.sql), call.expected) << call.sql;
  }
  GetCapturedStderr();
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
    [](const auto &param_info) { return std::string(param_info.param.name); });

// One statement against a database holding table t with one row; after it
// the database must be in `after` and the connection still usable.
struct ExecCase {
  const char *name;
  std::string sql;
  Status expected;
  const char *message;
  const char *after;
};

void PrintTo(const ExecCase &c, std::ostream *os) { *os << c.name; }

class ExecSql : public LitedbTest,
                public ::testing::WithParamInterface<ExecCase> {
 protected:
  void SetUp() override {
    Db seed(path());
    seed.exec("CREATE TABLE t(x); INSERT INTO t VALUES(1);");
  }
  std::string state() {
    Db check(path(), SQLITE_OPEN_READONLY);
    return "tables=" +
           check.query(
               "SELECT group_concat(name) FROM (SELECT name FROM "
               "sqlite_master WHERE type='table' ORDER BY name)") +
           " rows=" + check.query("SELECT count(*) FROM t") +
           " journal=" + check.query("PRAGMA journal_mode");
  }
};

TEST_P(ExecSql, result_message_and_database_state) {
  const ExecCase &c = GetParam();
  std::string name = path();
  litedb db(name);
  ASSERT_EQ(db.litedb_open(), Status::STATUS_OK);

  CaptureStderr();
  const Status got = db.exec_sql(c.sql);
  EXPECT_EQ(GetCapturedStderr(), c.message);
  EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.expected));
  EXPECT_EQ(state(), c.after);

  CaptureStderr();
  EXPECT_EQ(db.exec_sql("CREATE TABLE z(x)"), Status::STATUS_OK)
      << "connection unusable after the case";
  EXPECT_EQ(GetCapturedStderr(), "");
}

constexpr const char *kUnchanged = "tables=t rows=1 journal=delete";

// Cases that must leave the database as it was.
ExecCase refused_at_prepare(const char *name, std::string sql) {
  return {name, std::move(sql), Status::STATUS_DB_ERR_PREPARE, kPrepareFailed,
          kUnchanged};
}
ExecCase failed_at_step(const char *name, std::string sql) {
  return {name, std::move(sql), Status::STATUS_DB_ERR_STEP, kStepFailed,
          kUnchanged};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExecSql,
    ::testing::Values(
        ExecCase{"create", "CREATE TABLE a(x);", Status::STATUS_OK, "",
                 "tables=a,t rows=1 journal=delete"},
        ExecCase{"insert", "INSERT INTO t VALUES(2)", Status::STATUS_OK, "",
                 "tables=t rows=2 journal=delete"},
        ExecCase{"query_without_rows", "SELECT x FROM t WHERE x > 5",
                 Status::STATUS_OK, "", kUnchanged},
        // Trailing blanks, semicolons and comments are not a statement.
        ExecCase{"trailing_line_comment", "CREATE TABLE a(x) ;; -- done",
                 Status::STATUS_OK, "", "tables=a,t rows=1 journal=delete"},
        ExecCase{"trailing_block_comment", "CREATE TABLE a(x); /* c */ \n\t",
                 Status::STATUS_OK, "", "tables=a,t rows=1 journal=delete"},
        ExecCase{"unterminated_trailing_comment", "CREATE TABLE a(x); /* c",
                 Status::STATUS_OK, "", "tables=a,t rows=1 journal=delete"},

        refused_at_prepare("syntax_error", "CREAT TABLE a(x)"),
        refused_at_prepare("missing_table", "INSERT INTO nosuch VALUES(1)"),
        // Only one statement is run, so a second one is refused outright
        // rather than dropped.
        refused_at_prepare("two_creates",
                           "CREATE TABLE a(x); CREATE TABLE b(x);"),
        refused_at_prepare("two_inserts",
                           "INSERT INTO t VALUES(2);INSERT INTO t VALUES(3)"),
        refused_at_prepare("garbage_after_statement",
                           "CREATE TABLE a(x); garbage"),
        refused_at_prepare("nul_inside", "CREATE TABLE a(x)\0junk"s),
        refused_at_prepare("nul_before_second",
                           "CREATE TABLE a(x);\0CREATE TABLE b(x)"s),

        failed_at_step("empty", ""), failed_at_step("blanks", " \n\t "),
        failed_at_step("comment_only", "-- nothing here"),
        failed_at_step("semicolon_only", ";"),
        failed_at_step("query_with_a_row", "SELECT x FROM t"),
        failed_at_step("runtime_error",
                       "INSERT INTO t VALUES(abs(-9223372036854775808))"),
        // Would commit and then report a failed step: never run.
        failed_at_step("insert_returning",
                       "INSERT INTO t VALUES(2) RETURNING x"),
        failed_at_step("delete_returning", "DELETE FROM t RETURNING x"),
        failed_at_step("journal_mode_wal", "PRAGMA journal_mode=WAL")),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// A refused text leaves no trace: the file, its rows and schema, and every
// setting the connection reports are as they were. SQLite carries out many
// pragmas while it compiles them, so each case tries to change one.
struct RefusedCase {
  const char *name;
  std::string sql;
  Status expected;
};

void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

class Refused : public LitedbTest,
                public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, leaves_the_file_and_every_setting_as_they_were) {
  const RefusedCase &c = GetParam();
  Db(path()).exec("CREATE TABLE t(x); INSERT INTO t VALUES(1);");
  std::string name = path();
  litedb db(name);
  ASSERT_EQ(db.litedb_open(), Status::STATUS_OK);
  const std::string file_before = testsupport::read_file(path());
  const std::string before = connection_state::fingerprint(db.get_db_handler());

  CaptureStderr();
  EXPECT_EQ(static_cast<int>(db.exec_sql(c.sql)), static_cast<int>(c.expected));
  EXPECT_EQ(GetCapturedStderr(), c.expected == Status::STATUS_DB_ERR_PREPARE
                                     ? kPrepareFailed
                                     : kStepFailed);
  EXPECT_EQ(connection_state::fingerprint(db.get_db_handler()), before);
  EXPECT_EQ(testsupport::read_file(path()), file_before);
}

RefusedCase at_prepare(const char *name, std::string sql) {
  return {name, std::move(sql), Status::STATUS_DB_ERR_PREPARE};
}
RefusedCase before_step(const char *name, std::string sql) {
  return {name, std::move(sql), Status::STATUS_DB_ERR_STEP};
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Refused,
    ::testing::Values(
        // A second statement.
        at_prepare("synchronous_second",
                   "SELECT 1 WHERE 0; PRAGMA synchronous=OFF"),
        at_prepare("synchronous_first", "PRAGMA synchronous=OFF; garbage"),
        at_prepare("foreign_keys", "SELECT 1 WHERE 0; PRAGMA foreign_keys=ON"),
        at_prepare("writable_schema", "PRAGMA writable_schema=1; x"),
        at_prepare("busy_timeout", "PRAGMA busy_timeout=500; x"),
        at_prepare("locking_mode", "PRAGMA locking_mode=EXCLUSIVE; x"),
        at_prepare("cache_size", "PRAGMA cache_size=7; SELECT 1"),
        at_prepare("ignore_check_constraints",
                   "PRAGMA ignore_check_constraints=1;x"),
        at_prepare("case_sensitive_like", "PRAGMA case_sensitive_like=1; x"),
        at_prepare("recursive_triggers", "PRAGMA recursive_triggers=1;;x"),
        at_prepare("temp_store", "PRAGMA temp_store=MEMORY; x"),
        at_prepare("begin", "BEGIN; garbage"),
        at_prepare("create", "CREATE TABLE a(x); garbage"),
        at_prepare("insert", "INSERT INTO t VALUES(2); SELECT 1"),
        // A syntax error after a pragma's value: SQLite has carried the
        // pragma out by the time it finds the error.
        at_prepare("synchronous_then_word", "PRAGMA synchronous=OFF garbage"),
        at_prepare("foreign_keys_then_word", "PRAGMA foreign_keys=ON x"),
        at_prepare("cache_size_then_number", "PRAGMA cache_size=5 5"),
        at_prepare("explain_writable_schema",
                   "EXPLAIN PRAGMA writable_schema=1 ,"),
        at_prepare("busy_timeout_call", "PRAGMA busy_timeout(500) z"),
        at_prepare("schema_pragma", "PRAGMA main.recursive_triggers=1 ?"),
        at_prepare("name_then_word", "PRAGMA query_only x"),
        // Other syntax errors, and texts SQLite would read short.
        at_prepare("syntax_error", "CREAT TABLE a(x)"),
        at_prepare("nul_after_pragma", "PRAGMA synchronous=OFF\0x"s),
        at_prepare("nul_after_statement", "PRAGMA synchronous=OFF;\0"s),
        // Refused before the step: it would write and then report a failure.
        before_step("insert_returning", "INSERT INTO t VALUES(2) RETURNING x"),
        before_step("journal_mode_wal", "PRAGMA journal_mode=WAL"),
        before_step("no_statement", " ;/* */")),
    [](const auto &param_info) { return std::string(param_info.param.name); });

}  // namespace
