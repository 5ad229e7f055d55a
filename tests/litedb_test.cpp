// SPDX-License-Identifier: MIT
#include "litedb.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "connection_state.h"
#include "print_status.h"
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

// Paths refused before SQLite sees them: empty, holding a NUL (SQLite would
// stop there and create "cut.db"), or naming a directory (SQLite would fold
// the last component away and create that file).
struct RefusedPath {
  const char *label;
  std::string name;  // in the test's directory, but for the empty path
};

void PrintTo(const RefusedPath &c, std::ostream *os) { *os << c.label; }

class RefusedPathTest : public LitedbTest,
                        public ::testing::WithParamInterface<RefusedPath> {};

TEST_P(RefusedPathTest, is_refused_and_creates_nothing) {
  std::filesystem::create_directory(path("sub"));
  const RefusedPath &c = GetParam();
  std::string name = c.name.empty() ? "" : path(c.name);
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
    cases.push_back({p.label, p.path});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Paths, RefusedPathTest,
                         ::testing::ValuesIn(refused_paths()),
                         [](const auto &param_info) {
                           return std::string(param_info.param.label);
                         });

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

// A database holding table t with one row and an indexed table big of
// 2,000 rows (PRAGMA optimize leaves a table with few rows alone), and a
// handle open on it.
class OnSeededDatabase : public LitedbTest {
 protected:
  void SetUp() override {
    Db(path()).exec(
        "CREATE TABLE t(x); INSERT INTO t VALUES(1);"
        "CREATE TABLE big(a); CREATE INDEX big_a ON big(a);"
        "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n "
        "WHERE i < 2001) INSERT INTO big SELECT i FROM n;");
    ASSERT_EQ(db_.litedb_open(), Status::STATUS_OK);
  }
  // Names of the tables in the file, sorted.
  std::string tables() {
    return Db(path(), SQLITE_OPEN_READONLY)
        .query(
            "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master "
            "WHERE type='table' ORDER BY name)");
  }
  void expect_usable() {
    CaptureStderr();
    EXPECT_EQ(db_.exec_sql("CREATE TABLE z(x)"), Status::STATUS_OK)
        << "connection unusable after the call";
    EXPECT_EQ(GetCapturedStderr(), "");
  }

  std::string name_ = path();
  litedb db_{name_};
};

// Texts that run: one statement, wherever SQLite's grammar ends it.
struct AcceptedCase {
  const char *name;
  std::string sql;
  const char *tables;  // afterwards
};

void PrintTo(const AcceptedCase &c, std::ostream *os) { *os << c.name; }

class Accepted : public OnSeededDatabase,
                 public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(Accepted, runs_the_one_statement) {
  const AcceptedCase &c = GetParam();
  CaptureStderr();
  EXPECT_EQ(db_.exec_sql(c.sql), Status::STATUS_OK);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(tables(), c.tables);
  expect_usable();
}

constexpr const char *kSeeded = "big,t";
constexpr const char *kWithA = "a,big,t";

INSTANTIATE_TEST_SUITE_P(
    Texts, Accepted,
    ::testing::Values(
        AcceptedCase{"create", "CREATE TABLE a(x);", kWithA},
        AcceptedCase{"insert", "INSERT INTO t VALUES(2)", kSeeded},
        AcceptedCase{"query_without_rows", "SELECT x FROM t WHERE x > 5",
                     kSeeded},
        // Trailing blanks, semicolons and comments are not a statement.
        AcceptedCase{"trailing_line_comment", "CREATE TABLE a(x) ;; -- done",
                     kWithA},
        AcceptedCase{"trailing_block_comment",
                     "CREATE TABLE a(x); /* c */ \n\t\f\r", kWithA},
        AcceptedCase{"unterminated_trailing_comment", "CREATE TABLE a(x); /* c",
                     kWithA},
        AcceptedCase{"leading_semicolons_and_comments",
                     " ;-- c\n/* d */ CREATE TABLE a(x)", kWithA},
        // A vertical tab continues a blank that another space began.
        AcceptedCase{"vertical_tab_in_trailing_blank", "CREATE TABLE a(x); \v",
                     kWithA},
        AcceptedCase{"semicolons_in_strings_and_names",
                     "CREATE TABLE a(\"b;\", [c;], `d;` DEFAULT 'e;''f')",
                     kWithA},
        AcceptedCase{"trigger_body",
                     "CREATE TRIGGER r AFTER INSERT ON t BEGIN "
                     "SELECT 1; UPDATE t SET x = 1 WHERE 0; END;",
                     kSeeded},
        // A module argument may hold a semicolon.
        AcceptedCase{"virtual_table_argument",
                     "CREATE VIRTUAL TABLE a USING fts4(b, c;);",
                     "a,a_content,a_docsize,a_segdir,a_segments,a_stat,big,t"},
        AcceptedCase{"pragma_setting", "PRAGMA foreign_keys=ON", kSeeded}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// A failed call leaves no trace: the file, its rows and schema, and every
// setting the connection reports are as they were. SQLite carries out many
// pragmas while it compiles them, so many cases try to change one.
struct FailureCase {
  const char *name;
  std::string sql;
  // Run on the handle's connection before the call (one or more
  // statements): what SQLite must have seen for the statement to write, or
  // a transaction for it to run in.
  const char *prime = nullptr;
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class Failure : public OnSeededDatabase,
                public ::testing::WithParamInterface<FailureCase> {
 protected:
  void expect_no_trace(Status expected, const char *message) {
    const FailureCase &c = GetParam();
    if (c.prime != nullptr) {
      ASSERT_EQ(sqlite3_exec(db_.get_db_handler(), c.prime, nullptr, nullptr,
                             nullptr),
                SQLITE_OK);
    }
    const std::string file_before = testsupport::read_file(path());
    const std::string before =
        connection_state::fingerprint(db_.get_db_handler());

    CaptureStderr();
    EXPECT_EQ(db_.exec_sql(c.sql), expected);
    EXPECT_EQ(GetCapturedStderr(), message);
    EXPECT_EQ(connection_state::fingerprint(db_.get_db_handler()), before);
    EXPECT_EQ(testsupport::read_file(path()), file_before);
    expect_usable();
  }
};

class Refused : public Failure {};

TEST_P(Refused, at_prepare_leaves_no_trace) {
  expect_no_trace(Status::STATUS_DB_ERR_PREPARE, kPrepareFailed);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Refused,
    ::testing::Values(
        FailureCase{"syntax_error", "CREAT TABLE a(x)"},
        FailureCase{"missing_table", "INSERT INTO nosuch VALUES(1)"},
        // Only one statement is run, so a second one is refused outright
        // rather than dropped.
        FailureCase{"two_creates", "CREATE TABLE a(x); CREATE TABLE b(x);"},
        FailureCase{"two_inserts",
                    "INSERT INTO t VALUES(2);INSERT INTO t VALUES(3)"},
        FailureCase{"create_then_word", "CREATE TABLE a(x); garbage"},
        FailureCase{"begin_then_word", "BEGIN; garbage"},
        FailureCase{"insert_then_select", "INSERT INTO t VALUES(2); SELECT 1"},
        FailureCase{"after_trigger",
                    "CREATE TRIGGER r AFTER INSERT ON t BEGIN SELECT 1; END; "
                    "SELECT 2"},
        // "/*" at the very end is a slash to SQLite, not a comment.
        FailureCase{"bare_comment_opener", "CREATE TABLE a(x); /*"},
        // A vertical tab cannot begin a blank.
        FailureCase{"vertical_tab_after_statement", "CREATE TABLE a(x);\v"},
        FailureCase{"nul_inside", "CREATE TABLE a(x)\0junk"s},
        FailureCase{"nul_before_second",
                    "CREATE TABLE a(x);\0CREATE TABLE b(x)"s},
        // A pragma before or after a second statement.
        FailureCase{"synchronous_second",
                    "SELECT 1 WHERE 0; PRAGMA synchronous=OFF"},
        FailureCase{"synchronous_first", "PRAGMA synchronous=OFF; garbage"},
        FailureCase{"foreign_keys_second",
                    "SELECT 1 WHERE 0; PRAGMA foreign_keys=ON"},
        FailureCase{"writable_schema", "PRAGMA writable_schema=1; x"},
        FailureCase{"busy_timeout", "PRAGMA busy_timeout=500; x"},
        FailureCase{"locking_mode", "PRAGMA locking_mode=EXCLUSIVE; x"},
        FailureCase{"cache_size", "PRAGMA cache_size=7; SELECT 1"},
        FailureCase{"ignore_check_constraints",
                    "PRAGMA ignore_check_constraints=1;x"},
        FailureCase{"case_sensitive_like", "PRAGMA case_sensitive_like=1; x"},
        FailureCase{"recursive_triggers", "PRAGMA recursive_triggers=1;;x"},
        FailureCase{"temp_store", "PRAGMA temp_store=MEMORY; x"},
        FailureCase{"query_only", "PRAGMA query_only=1; x"},
        // A syntax error after a pragma's value: SQLite carries the pragma
        // out when it reads the next token, before it finds the error.
        FailureCase{"synchronous_then_word", "PRAGMA synchronous=OFF garbage"},
        FailureCase{"foreign_keys_then_word", "PRAGMA foreign_keys=ON x"},
        FailureCase{"cache_size_then_number", "PRAGMA cache_size=5 5"},
        FailureCase{"explain_writable_schema",
                    "EXPLAIN PRAGMA writable_schema=1 ,"},
        FailureCase{"busy_timeout_call", "PRAGMA busy_timeout(500) z"},
        FailureCase{"schema_pragma", "PRAGMA main.recursive_triggers=1 ?"},
        FailureCase{"name_then_word", "PRAGMA query_only x"},
        FailureCase{"pragma_then_illegal_byte",
                    "PRAGMA synchronous=OFF\vgarbage"},
        FailureCase{"pragma_then_blank_and_illegal_byte",
                    "PRAGMA foreign_keys=ON \f\v;\v"},
        FailureCase{"illegal_byte_then_pragma",
                    "\vPRAGMA synchronous=OFF; garbage"},
        FailureCase{"nul_after_pragma", "PRAGMA synchronous=OFF\0x"s},
        FailureCase{"nul_after_statement", "PRAGMA synchronous=OFF;\0"s}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

class StepFailed : public Failure {};

TEST_P(StepFailed, leaves_no_trace) {
  expect_no_trace(Status::STATUS_DB_ERR_STEP, kStepFailed);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, StepFailed,
    ::testing::Values(
        // No statement at all.
        FailureCase{"empty", ""}, FailureCase{"blanks", " \n\t\f\r "},
        FailureCase{"comment_only", "-- nothing here"},
        FailureCase{"semicolons_and_comments", " ;/* */;"},
        // A row comes back.
        FailureCase{"query_with_a_row", "SELECT x FROM t"},
        FailureCase{"table_valued_pragma",
                    "SELECT * FROM pragma_table_info('t')"},
        FailureCase{"runtime_error",
                    "INSERT INTO t VALUES(abs(-9223372036854775808))"},
        // Would commit and then report a failed step: never run.
        FailureCase{"insert_returning", "INSERT INTO t VALUES(2) RETURNING x"},
        FailureCase{"delete_returning", "DELETE FROM t RETURNING x"},
        FailureCase{"journal_mode_wal", "PRAGMA journal_mode=WAL"},
        // The explained pragma is never compiled for real.
        FailureCase{"explain_foreign_keys", "EXPLAIN PRAGMA foreign_keys=ON"},
        FailureCase{"explain_synchronous", "explain pragma synchronous = OFF;"},
        FailureCase{"explain_writable_schema",
                    "EXPLAIN PRAGMA writable_schema=1"},
        // SQLite calls it read-only, yet it runs ANALYZE once a query on
        // the connection has used an index.
        FailureCase{"pragma_optimize", "SELECT count(*) FROM pragma_optimize",
                    "SELECT a FROM big WHERE a = 1"},
        FailureCase{"pragma_optimize_call",
                    "SELECT count(*) FROM pragma_optimize(0x10002)",
                    "SELECT a FROM big WHERE a = 1"},
        // Inside the caller's transaction only the statement is undone.
        FailureCase{"pragma_optimize_in_transaction",
                    "SELECT count(*) FROM pragma_optimize",
                    "SELECT a FROM big WHERE a = 1; BEGIN; "
                    "INSERT INTO t VALUES(2)"},
        FailureCase{"query_with_a_row_in_transaction", "SELECT x FROM t",
                    "BEGIN; INSERT INTO t VALUES(2)"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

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

  CaptureStderr();
  EXPECT_EQ(db_.exec_sql("SELECT * FROM pragma_optimize"),
            Status::STATUS_DB_ERR_STEP);
  EXPECT_EQ(GetCapturedStderr(), kStepFailed);
  EXPECT_EQ(connection_state::fingerprint(conn), before);
  EXPECT_EQ(testsupport::read_file(path()), file_before);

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

// EXPLAIN QUERY PLAN of a pragma yields no row: it succeeds, and the pragma
// it explains does not take effect.
class ExplainQueryPlan : public OnSeededDatabase,
                         public ::testing::WithParamInterface<const char *> {};

TEST_P(ExplainQueryPlan, of_a_pragma_succeeds_and_changes_nothing) {
  const std::string before =
      connection_state::fingerprint(db_.get_db_handler());
  CaptureStderr();
  EXPECT_EQ(db_.exec_sql(std::string("EXPLAIN QUERY PLAN ") + GetParam()),
            Status::STATUS_OK);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(connection_state::fingerprint(db_.get_db_handler()), before);
}

INSTANTIATE_TEST_SUITE_P(Pragmas, ExplainQueryPlan,
                         ::testing::Values("PRAGMA foreign_keys=ON",
                                           "PRAGMA synchronous=OFF",
                                           "PRAGMA query_only=1",
                                           "PRAGMA writable_schema=ON"));

// Below INT_MAX, SQLite's own length limit (10^9 bytes as Debian builds it)
// refuses a longer text before compiling any of it; lowered here so that
// the test needs no gigabyte.
TEST_F(OnSeededDatabase, text_over_sqlites_length_limit_is_refused) {
  sqlite3 *const conn = db_.get_db_handler();
  const int limit = 64;
  const int was = sqlite3_limit(conn, SQLITE_LIMIT_SQL_LENGTH, limit);
  const std::string sql = "CREATE TABLE a(x); -- " + std::string(limit, '.');
  CaptureStderr();
  EXPECT_EQ(db_.exec_sql(sql), Status::STATUS_DB_ERR_PREPARE);
  EXPECT_EQ(GetCapturedStderr(), kPrepareFailed);
  sqlite3_limit(conn, SQLITE_LIMIT_SQL_LENGTH, was);
  EXPECT_EQ(tables(), kSeeded);
  EXPECT_EQ(db_.exec_sql(sql), Status::STATUS_OK) << "the limit was the cause";
}

// SQLite's one exception to "a failure leaves no trace", pinned so that a
// change in it shows: a lone pragma that sets a value and returns it.
TEST_F(OnSeededDatabase, lone_pragma_that_returns_its_value_takes_effect) {
  CaptureStderr();
  EXPECT_EQ(db_.exec_sql("PRAGMA busy_timeout=500"),
            Status::STATUS_DB_ERR_STEP);
  EXPECT_EQ(GetCapturedStderr(), kStepFailed);
  EXPECT_EQ(connection_state::rows(db_.get_db_handler(), "PRAGMA busy_timeout"),
            "500");
}

}  // namespace
