// SPDX-License-Identifier: MIT
//
// How exec_sql judges a text: the texts it runs, those it refuses before
// any of them runs and those whose step fails, pragmas, the length limits.
#include <gtest/gtest.h>
#include <litedb/litedb.h>
#include <sqlite3.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "connection_state.h"
#include "fixtures.h"
#include "print_status.h"
#include "support.h"

namespace {

// Texts that run: one statement, wherever SQLite's grammar ends it.
struct AcceptedCase {
  const char *name;
  std::string sql;
  std::string tables;  // afterwards
  // A reading on the handle's connection that shows the statement took
  // effect, and what it reads afterwards.
  const char *check = nullptr;
  const char *value = nullptr;
};

class Accepted : public OnSeededDatabase,
                 public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(Accepted, runs_the_one_statement) {
  const AcceptedCase &c = GetParam();
  EXPECT_TRUE(exec_reports(db_, c.sql, Status::STATUS_OK));
  EXPECT_EQ(tables(), c.tables);
  if (c.check != nullptr) {
    EXPECT_EQ(connection_state::rows(db_.get_db_handler(), c.check), c.value);
  }
  expect_usable();
}

const std::string kSeeded =
    "big,f,f_content,f_docsize,f_segdir,f_segments,f_stat,t";
const std::string kWithA = "a," + kSeeded;

INSTANTIATE_TEST_SUITE_P(
    Texts, Accepted,
    ::testing::Values(
        AcceptedCase{"create", "CREATE TABLE a(x);", kWithA},
        AcceptedCase{"insert", "INSERT INTO t VALUES(2)", kSeeded,
                     "SELECT group_concat(x) FROM t", "1,2"},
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
        AcceptedCase{
            "virtual_table_argument",
            "CREATE VIRTUAL TABLE a USING fts4(b, c;);",
            "a,a_content,a_docsize,a_segdir,a_segments,a_stat," + kSeeded},
        // Held off while the text is judged, then compiled for real.
        AcceptedCase{"pragma_setting", "PRAGMA foreign_keys=ON", kSeeded,
                     "PRAGMA foreign_keys", "1"},
        AcceptedCase{"pragma_writing_the_file", "PRAGMA user_version=7",
                     kSeeded, "PRAGMA user_version", "7"},
        // Compiled as it is judged: a pragma without a value only reads.
        AcceptedCase{"pragma_without_value", "PRAGMA shrink_memory", kSeeded}),
    testsupport::CaseName());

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

class Failure : public OnSeededDatabase,
                public ::testing::WithParamInterface<FailureCase> {
 protected:
  void expect_no_trace(Status expected) {
    const FailureCase &c = GetParam();
    if (c.prime != nullptr) {
      ASSERT_EQ(sqlite3_exec(db_.get_db_handler(), c.prime, nullptr, nullptr,
                             nullptr),
                SQLITE_OK);
    }
    // A statement that ran and was undone still counts the rows it changed
    // (fts4's optimize() changes them through its own statements); a
    // refused text ran nothing.
    const auto reading = expected == Status::STATUS_DB_ERR_PREPARE
                             ? connection_state::fingerprint
                             : connection_state::settings_and_schema;
    const std::string file_before = testsupport::read_file(path());
    const std::string before = reading(db_.get_db_handler());

    EXPECT_TRUE(exec_reports(db_, c.sql, expected));
    EXPECT_EQ(reading(db_.get_db_handler()), before);
    EXPECT_TRUE(testsupport::read_file(path()) == file_before)
        << "the file changed";
    expect_usable();
  }
};

class Refused : public Failure {};

TEST_P(Refused, at_prepare_leaves_no_trace) {
  expect_no_trace(Status::STATUS_DB_ERR_PREPARE);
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
        // What follows the first statement is compiled with every action
        // denied: these would open the temp database.
        FailureCase{"temp_table_second", "SELECT 1; CREATE TEMP TABLE x(a)"},
        FailureCase{"temp_view_second",
                    "SELECT 1; CREATE TEMP VIEW v AS SELECT 1"},
        FailureCase{"temp_trigger_second",
                    "SELECT 1; CREATE TEMP TRIGGER r AFTER INSERT ON t "
                    "BEGIN SELECT 1; END"},
        FailureCase{"nul_after_pragma", "PRAGMA synchronous=OFF\0x"s},
        FailureCase{"nul_after_statement", "PRAGMA synchronous=OFF;\0"s}),
    testsupport::CaseName());

class StepFailed : public Failure {};

TEST_P(StepFailed, leaves_no_trace) {
  expect_no_trace(Status::STATUS_DB_ERR_STEP);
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
        // Compiled as it is judged, as it carries no value.
        FailureCase{"pragma_query", "PRAGMA page_size"},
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
        // SQLite calls it read-only; it merges the table's segments.
        FailureCase{"fts4_optimize", "SELECT optimize(f) FROM f LIMIT 1"},
        // ... and here fails after the merge, in the same row.
        FailureCase{"fts4_optimize_then_an_error",
                    "SELECT optimize(f), abs(-9223372036854775808) FROM f "
                    "LIMIT 1"},
        // Guarded, as f's connect prepares a pragma: the write fails at
        // its second row and SQLite undoes it; the file is left as a plain
        // connection leaves it, without a commit of the undone page.
        FailureCase{"write_first_naming_a_full_text_table",
                    "INSERT INTO t SELECT CASE WHEN docid > 1 THEN "
                    "abs(-9223372036854775808) END FROM f"},
        // ... and one that counts no changes of its own, after one that
        // did: the count SQLite keeps is the INSERT's, the total did not
        // grow, and the undone statement is no reason to commit.
        FailureCase{"create_as_select_after_a_change",
                    "CREATE TABLE c AS SELECT CASE WHEN docid > 1 THEN "
                    "abs(-9223372036854775808) ELSE a END FROM f",
                    "INSERT INTO t VALUES(2), (3)"},
        // ... and a write into the full-text table itself: its first row's
        // own statements add to the connection's total before the second
        // fails, and SQLite undoes them with the statement.
        FailureCase{"write_into_a_full_text_table_first",
                    "INSERT INTO f(a) VALUES('four'), "
                    "(abs(-9223372036854775808))"},
        // Inside the caller's transaction only the statement is undone.
        FailureCase{"pragma_optimize_in_transaction",
                    "SELECT count(*) FROM pragma_optimize",
                    "SELECT a FROM big WHERE a = 1; BEGIN; "
                    "INSERT INTO t VALUES(2)"},
        FailureCase{"query_with_a_row_in_transaction", "SELECT x FROM t",
                    "BEGIN; INSERT INTO t VALUES(2)"}),
    testsupport::CaseName());

// A refused text is compiled only up to where SQLite can tell, and what
// follows the first statement with every action denied: the temp database
// stays closed, but for a first statement, a pragma or an ANALYZE that
// names it, and a pragma that checks every schema, for which SQLite opens it
// before it asks. An open temp database shows: it cannot change its storage
// inside a transaction.
struct TempCase {
  const char *name;
  const char *sql;
  bool opens_temp;
};

class RefusedNamingTemp : public OnSeededDatabase,
                          public ::testing::WithParamInterface<TempCase> {};

TEST_P(RefusedNamingTemp, opens_the_temp_database_only_where_sqlite_must) {
  const TempCase &c = GetParam();
  sqlite3 *const conn = db_.get_db_handler();
  EXPECT_TRUE(exec_reports(db_, c.sql, Status::STATUS_DB_ERR_PREPARE));
  const std::string databases =
      connection_state::rows(conn, "PRAGMA database_list");
  EXPECT_EQ(databases.find("|temp|") != std::string::npos, c.opens_temp)
      << databases;
  ASSERT_EQ(db_.exec_sql("BEGIN"), Status::STATUS_OK);
  const Status expected =
      c.opens_temp ? Status::STATUS_DB_ERR_PREPARE : Status::STATUS_OK;
  EXPECT_TRUE(exec_reports(db_, "PRAGMA temp_store=MEMORY", expected));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RefusedNamingTemp,
    ::testing::Values(
        TempCase{"temp_table_second", "SELECT 1; CREATE TEMP TABLE x(a)",
                 false},
        TempCase{"temp_schema_second",
                 "SELECT 1; SELECT * FROM temp.sqlite_master", false},
        TempCase{"temp_schema_first", "SELECT * FROM temp.sqlite_master; x",
                 true},
        TempCase{"temp_pragma_then_word", "PRAGMA temp.cache_size=10 garbage",
                 true},
        TempCase{"temp_pragma_second", "SELECT 1; PRAGMA temp.cache_size",
                 true},
        TempCase{"analyze_temp_second", "SELECT 1; ANALYZE temp", true},
        // It checks every schema, the temp one included.
        TempCase{"integrity_check_first", "PRAGMA integrity_check; x", true},
        TempCase{"integrity_check_second", "SELECT 1; PRAGMA integrity_check",
                 true}),
    testsupport::CaseName());

// EXPLAIN QUERY PLAN of a pragma yields no row: it succeeds, and the pragma
// it explains does not take effect.
struct ExplainCase {
  const char *name;
  const char *sql;
};

class ExplainQueryPlan : public OnSeededDatabase,
                         public ::testing::WithParamInterface<ExplainCase> {};

TEST_P(ExplainQueryPlan, of_a_pragma_succeeds_and_changes_nothing) {
  const std::string before =
      connection_state::fingerprint(db_.get_db_handler());
  EXPECT_TRUE(exec_reports(db_,
                           std::string("EXPLAIN QUERY PLAN ") + GetParam().sql,
                           Status::STATUS_OK));
  EXPECT_EQ(connection_state::fingerprint(db_.get_db_handler()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Pragmas, ExplainQueryPlan,
    ::testing::Values(ExplainCase{"foreign_keys", "PRAGMA foreign_keys=ON"},
                      ExplainCase{"synchronous", "PRAGMA synchronous=OFF"},
                      ExplainCase{"query_only", "PRAGMA query_only=1"},
                      ExplainCase{"writable_schema",
                                  "PRAGMA writable_schema=ON"}),
    testsupport::CaseName());

// A single pragma, by SQLite's rules: one that sets a value and reports it
// takes effect as it compiles and fails for its row; one SQLite marks as a
// write is refused before it runs. Pinned so that a change in SQLite shows.
struct LonePragmaCase {
  const char *name;
  const char *sql;
  Status expected;
  const char *check;  // read on the handle's connection afterwards
  const char *value;
};

class LonePragma : public OnSeededDatabase,
                   public ::testing::WithParamInterface<LonePragmaCase> {};

TEST_P(LonePragma, follows_sqlites_rule) {
  const LonePragmaCase &c = GetParam();
  EXPECT_TRUE(exec_reports(db_, c.sql, c.expected));
  EXPECT_EQ(connection_state::rows(db_.get_db_handler(), c.check), c.value);
  expect_usable();
}

INSTANTIATE_TEST_SUITE_P(
    Pragmas, LonePragma,
    ::testing::Values(
        LonePragmaCase{"busy_timeout_takes_effect", "PRAGMA busy_timeout=500",
                       Status::STATUS_DB_ERR_STEP, "PRAGMA busy_timeout",
                       "500"},
        LonePragmaCase{
            "locking_mode_takes_effect", "PRAGMA locking_mode=EXCLUSIVE",
            Status::STATUS_DB_ERR_STEP, "PRAGMA locking_mode", "exclusive"},
        LonePragmaCase{"mmap_size_takes_effect", "PRAGMA mmap_size=65536",
                       Status::STATUS_DB_ERR_STEP, "PRAGMA mmap_size", "65536"},
        LonePragmaCase{"journal_mode_memory_is_refused",
                       "PRAGMA journal_mode=MEMORY", Status::STATUS_DB_ERR_STEP,
                       "PRAGMA journal_mode", "delete"},
        LonePragmaCase{"journal_mode_off_is_refused", "PRAGMA journal_mode=OFF",
                       Status::STATUS_DB_ERR_STEP, "PRAGMA journal_mode",
                       "delete"}),
    testsupport::CaseName());

// A text whose length does not fit an int must not be cut to the part that
// does: 2^32 + n bytes would otherwise compile as its first n bytes.
// exec_sql's length check refuses it before SQLite sees it. Were that check
// gone, the tail check would refuse it still: what follows the first n
// bytes, its length cut to 0 in turn, would end short of the text's end.
TEST_F(LitedbTest, text_longer_than_an_int_is_refused_not_truncated) {
  std::string sql = "CREATE TABLE a(x);";
  // With a 32-bit size_t (i386) no std::string is longer than an int
  // (libstdc++'s max_size() is 2^30 - 1 there): every length converts
  // whole, exec_sql's check cannot be reached, and what refuses a long text
  // is SQLite's own length limit (text_over_sqlites_length_limit_is_refused).
  if (sql.max_size() <= static_cast<std::size_t>(INT_MAX)) {
    GTEST_SKIP() << "no std::string here is longer than an int (max_size() "
                 << sql.max_size()
                 << "): SQLite's length limit is the guard that holds";
  }
  // 4 GiB of a shared builder's memory are not the build's to take: the
  // package build (debian/rules) sets LITEDB_TEST_BIG_MEMORY=0 unless the
  // build's environment asks for the test with LITEDB_TEST_BIG_MEMORY=1.
  const char *big = std::getenv("LITEDB_TEST_BIG_MEMORY");
  if (big != nullptr && std::string_view(big) == "0") {
    GTEST_SKIP() << "LITEDB_TEST_BIG_MEMORY=0: a 4 GiB text only when asked";
  }
  std::string name = path();
  litedb db(name);
  ASSERT_EQ(db.litedb_open(), Status::STATUS_OK);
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
  huge.resize(static_cast<std::size_t>((std::uint64_t{1} << 32) + wrapped_len),
              ' ');
  CaptureStderr();
  EXPECT_EQ(db.exec_sql(std::move(huge)), Status::STATUS_DB_ERR_PREPARE);
  EXPECT_EQ(GetCapturedStderr(), kPrepareFailed);
  CaptureStderr();
  EXPECT_EQ(db.exec_sql("SELECT 1 FROM a"), Status::STATUS_DB_ERR_PREPARE)
      << "table a was created";
  EXPECT_EQ(GetCapturedStderr(), kPrepareFailed);
}

// Below INT_MAX, SQLite's own length limit (10^9 bytes as Debian builds it)
// refuses a longer text before compiling any of it; lowered here so that
// the test needs no gigabyte.
TEST_F(OnSeededDatabase, text_over_sqlites_length_limit_is_refused) {
  sqlite3 *const conn = db_.get_db_handler();
  const int limit = 64;
  const int was = sqlite3_limit(conn, SQLITE_LIMIT_SQL_LENGTH, limit);
  const std::string sql = "CREATE TABLE a(x); -- " + std::string(limit, '.');
  EXPECT_TRUE(exec_reports(db_, sql, Status::STATUS_DB_ERR_PREPARE));
  sqlite3_limit(conn, SQLITE_LIMIT_SQL_LENGTH, was);
  EXPECT_EQ(tables(), kSeeded);
  EXPECT_EQ(db_.exec_sql(sql), Status::STATUS_OK) << "the limit was the cause";
}

// Some pragmas set what the whole process shares, whatever connection runs
// them: what exec_sql leaves behind reaches every other connection.
TEST_F(OnSeededDatabase, process_wide_pragmas_reach_other_connections) {
  // A hard limit lowers the soft one too: both are put back, or every later
  // test in the process would run short of cache.
  const sqlite3_int64 soft = sqlite3_soft_heap_limit64(-1);
  const sqlite3_int64 hard = sqlite3_hard_heap_limit64(-1);
  const auto put_back_limits = [&] {
    const sqlite3_int64 set = sqlite3_hard_heap_limit64(hard);
    sqlite3_soft_heap_limit64(soft);
    return set;
  };
  EXPECT_TRUE(exec_reports(db_, "PRAGMA hard_heap_limit=200000",
                           Status::STATUS_DB_ERR_STEP));
  EXPECT_EQ(put_back_limits(), 200000);

  // Below the memory in use, the limit is set and then fails its own
  // compile: the pragma has acted, so the call is no refusal.
  EXPECT_TRUE(exec_reports(db_, "PRAGMA hard_heap_limit=1",
                           Status::STATUS_DB_ERR_STEP));
  EXPECT_EQ(put_back_limits(), 1) << "the limit did not act";

  const std::string dir = path("tmp");
  std::filesystem::create_directory(dir);
  EXPECT_EQ(db_.exec_sql("PRAGMA temp_store_directory='" + dir + "'"),
            Status::STATUS_OK);
  Db other(":memory:");
  EXPECT_EQ(other.query("PRAGMA temp_store_directory"), dir);
  other.exec("PRAGMA temp_store_directory=''");
}

}  // namespace
