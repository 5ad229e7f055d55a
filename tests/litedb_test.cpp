// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <litedb/litedb.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "connection_state.h"
#include "failing_vfs.h"
#include "hook_table.h"
#include "module_tables.h"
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

// gtest finds it by argument-dependent lookup, which the check cannot see.
using testsupport::operator<<;  // NOLINT(misc-unused-using-decls)

// The line exec_sql writes to standard error with each result.
std::string stderr_line(Status s) {
  switch (s) {
    case Status::STATUS_DB_ERR_PREPARE:
      return kPrepareFailed;
    case Status::STATUS_DB_ERR_STEP:
      return kStepFailed;
    default:
      return "";
  }
}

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

TEST_F(LitedbTest, exec_before_open_is_refused_silently) {
  std::string name = path();
  litedb db(name);
  CaptureStderr();
  EXPECT_EQ(db.exec_sql("CREATE TABLE a(x)"), Status::STATUS_DB_DB_NOT_OPEN);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_TRUE(dir_.entries().empty());
}

TEST_F(LitedbTest, busy_timeout_before_open_is_refused_silently) {
  std::string name = path();
  litedb db(name);
  CaptureStderr();
  EXPECT_EQ(db.set_busy_timeout(100), Status::STATUS_DB_DB_NOT_OPEN);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_TRUE(dir_.entries().empty());
}

// The connection's busy timeout, as SQLite reads it back, after a borrower
// set 250 ms and the class was asked for another value.
struct BusyTimeoutCase {
  const char *name;
  int milliseconds;
  Status expected;
  const char *reads;
};

class BusyTimeout : public LitedbTest,
                    public ::testing::WithParamInterface<BusyTimeoutCase> {};

TEST_P(BusyTimeout, replaces_the_connections_timeout) {
  const BusyTimeoutCase &c = GetParam();
  std::string name = path();
  litedb db(name);
  ASSERT_EQ(db.litedb_open(), Status::STATUS_OK);
  EXPECT_EQ(connection_state::rows(db.get_db_handler(), "PRAGMA busy_timeout"),
            "0")
      << "an open connection must not wait unless asked";
  sqlite3_busy_timeout(db.get_db_handler(), 250);
  CaptureStderr();
  EXPECT_EQ(db.set_busy_timeout(c.milliseconds), c.expected);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(connection_state::rows(db.get_db_handler(), "PRAGMA busy_timeout"),
            c.reads);
}

INSTANTIATE_TEST_SUITE_P(
    Values, BusyTimeout,
    ::testing::Values(
        BusyTimeoutCase{"positive", 5000, Status::STATUS_OK, "5000"},
        BusyTimeoutCase{"zero_turns_waiting_off", 0, Status::STATUS_OK, "0"},
        // SQLite would take it as 0.
        BusyTimeoutCase{"negative_is_refused_and_changes_nothing", -1,
                        Status::STATUS_INVALIED_PARAMS, "250"}),
    testsupport::CaseName());

// Another connection holds a lock while the handle creates a table, until
// the call has returned. Without a busy timeout the call never waits; with
// one it waits the whole timeout wherever it needs more than the lock
// allows, and fails as it would have at once. Sleeps are counted by the
// VFS under every connection here, and skipped: SQLite adds up the sleeps
// it asks for, so a lock held throughout ends the wait at once.
struct LockedCase {
  const char *name;
  const testsupport::LockHold &hold;
  bool table_exists;
  Status expected;
};

class Locked : public LitedbTest,
               public ::testing::WithParamInterface<LockedCase> {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(failing_vfs::install(), SQLITE_OK); }
  void TearDown() override { failing_vfs::skip_sleeps(false); }
};

TEST_P(Locked, waits_only_when_asked_and_only_where_the_lock_stands) {
  const LockedCase &c = GetParam();
  constexpr int kTimeoutMs = 5000;
  for (const bool waits : {false, true}) {
    SCOPED_TRACE(waits ? "with a busy timeout" : "without");
    std::filesystem::remove(path());
    Db other(path());
    other.exec("CREATE TABLE other(x); INSERT INTO other VALUES(1);");
    if (c.table_exists) other.exec("CREATE TABLE a(x)");
    other.exec(c.hold.sql);
    std::string name = path();
    litedb db(name);
    ASSERT_EQ(db.litedb_open(), Status::STATUS_OK);
    if (waits) {
      ASSERT_EQ(db.set_busy_timeout(kTimeoutMs), Status::STATUS_OK);
    }
    failing_vfs::reset_sleeps();
    failing_vfs::skip_sleeps(true);
    CaptureStderr();
    EXPECT_EQ(db.exec_sql("CREATE TABLE IF NOT EXISTS a(x)"), c.expected);
    EXPECT_EQ(GetCapturedStderr(), stderr_line(c.expected));
    if (waits && c.expected != Status::STATUS_OK) {
      EXPECT_EQ(failing_vfs::slept_microseconds(), kTimeoutMs * 1000LL)
          << "it did not wait its whole timeout, once";
    } else {
      EXPECT_EQ(failing_vfs::sleeps(), 0);
    }
    other.exec("ROLLBACK");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Locks, Locked,
    ::testing::Values(LockedCase{"exclusive_new", testsupport::kExclusiveHold,
                                 false, Status::STATUS_DB_ERR_PREPARE},
                      LockedCase{"reserved_new", testsupport::kReservedHold,
                                 false, Status::STATUS_DB_ERR_STEP},
                      LockedCase{"shared_new", testsupport::kSharedHold, false,
                                 Status::STATUS_DB_ERR_STEP},
                      LockedCase{"exclusive_existing",
                                 testsupport::kExclusiveHold, true,
                                 Status::STATUS_DB_ERR_PREPARE},
                      LockedCase{"reserved_existing",
                                 testsupport::kReservedHold, true,
                                 Status::STATUS_OK},
                      LockedCase{"shared_existing", testsupport::kSharedHold,
                                 true, Status::STATUS_OK}),
    testsupport::CaseName());

// A text whose length does not fit an int must not be cut to the part that
// does: 2^32 + n bytes would otherwise compile as its first n bytes.
// exec_sql's length check refuses it before SQLite sees it. Were that check
// gone, the tail check would refuse it still: what follows the first n
// bytes, its length cut to 0 in turn, would end short of the text's end.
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

// A database holding table t with one row, an indexed table big of 2,000
// rows (PRAGMA optimize leaves a table with few rows alone) and a full-text
// table f of three segments (one per transaction, for its optimize() to
// merge), and a handle open on it.
class OnSeededDatabase : public LitedbTest {
 protected:
  void SetUp() override {
    Db(path()).exec(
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
  CaptureStderr();
  EXPECT_EQ(db_.exec_sql(c.sql), Status::STATUS_OK);
  EXPECT_EQ(GetCapturedStderr(), "");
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
  void expect_no_trace(Status expected, const char *message) {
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

    CaptureStderr();
    EXPECT_EQ(db_.exec_sql(c.sql), expected);
    EXPECT_EQ(GetCapturedStderr(), message);
    EXPECT_EQ(reading(db_.get_db_handler()), before);
    EXPECT_TRUE(testsupport::read_file(path()) == file_before)
        << "the file changed";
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
        // Inside the caller's transaction only the statement is undone.
        FailureCase{"pragma_optimize_in_transaction",
                    "SELECT count(*) FROM pragma_optimize",
                    "SELECT a FROM big WHERE a = 1; BEGIN; "
                    "INSERT INTO t VALUES(2)"},
        FailureCase{"query_with_a_row_in_transaction", "SELECT x FROM t",
                    "BEGIN; INSERT INTO t VALUES(2)"}),
    testsupport::CaseName());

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
  CaptureStderr();
  EXPECT_EQ(db_.exec_sql(std::string("EXPLAIN QUERY PLAN ") + GetParam().sql),
            Status::STATUS_OK);
  EXPECT_EQ(GetCapturedStderr(), "");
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
  CaptureStderr();
  EXPECT_EQ(db_.exec_sql(c.sql), c.expected);
  EXPECT_EQ(GetCapturedStderr(), stderr_line(c.expected));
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
  CaptureStderr();
  EXPECT_EQ(db_.exec_sql("PRAGMA hard_heap_limit=200000"),
            Status::STATUS_DB_ERR_STEP);
  EXPECT_EQ(GetCapturedStderr(), kStepFailed);
  EXPECT_EQ(put_back_limits(), 200000);

  // Below the memory in use, the limit is set and then fails its own
  // compile: the pragma has acted, so the call is no refusal.
  CaptureStderr();
  EXPECT_EQ(db_.exec_sql("PRAGMA hard_heap_limit=1"),
            Status::STATUS_DB_ERR_STEP);
  EXPECT_EQ(put_back_limits(), 1) << "the limit did not act";
  EXPECT_EQ(GetCapturedStderr(), kStepFailed);

  const std::string dir = path("tmp");
  std::filesystem::create_directory(dir);
  EXPECT_EQ(db_.exec_sql("PRAGMA temp_store_directory='" + dir + "'"),
            Status::STATUS_OK);
  Db other(":memory:");
  EXPECT_EQ(other.query("PRAGMA temp_store_directory"), dir);
  other.exec("PRAGMA temp_store_directory=''");
}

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
  CaptureStderr();
  EXPECT_EQ(db_.exec_sql(c.sql), Status::STATUS_DB_ERR_STEP);
  EXPECT_EQ(GetCapturedStderr(), kStepFailed);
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
        KeptCase{"or_rollback_ends_the_callers_transaction", kUnique,
                 "BEGIN; INSERT INTO u VALUES(2)",
                 "INSERT OR ROLLBACK INTO u VALUES(1)", "1", 1},
        KeptCase{"raise_rollback_ends_the_callers_transaction",
                 kRollbackAtThree, "BEGIN; INSERT INTO u VALUES(2)",
                 "INSERT INTO u VALUES(3)", "1", 1}),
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
  CaptureStderr();
  EXPECT_EQ(db_.exec_sql(c.sql), Status::STATUS_DB_ERR_PREPARE);
  EXPECT_EQ(GetCapturedStderr(), kPrepareFailed);
  const std::string databases =
      connection_state::rows(conn, "PRAGMA database_list");
  EXPECT_EQ(databases.find("|temp|") != std::string::npos, c.opens_temp)
      << databases;
  ASSERT_EQ(db_.exec_sql("BEGIN"), Status::STATUS_OK);
  const Status expected =
      c.opens_temp ? Status::STATUS_DB_ERR_PREPARE : Status::STATUS_OK;
  CaptureStderr();
  EXPECT_EQ(db_.exec_sql("PRAGMA temp_store=MEMORY"), expected);
  EXPECT_EQ(GetCapturedStderr(), stderr_line(expected));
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
    CaptureStderr();
    EXPECT_EQ(db.exec_sql("PRAGMA incremental_vacuum"),
              Status::STATUS_DB_ERR_STEP);
    EXPECT_EQ(GetCapturedStderr(), kStepFailed);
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

// The premise of the fts4_optimize row above: SQLite calls the statement
// read-only and yields a row, yet it writes, merging f's segments.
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
      << "three segments were not merged: the row above shows nothing";
}

// Handles of the test's own, each on a file of its own, with `hook`
// (hook_table.h) on the first's connection.
class JudgeTest : public LitedbTest {
 protected:
  void SetUp() override {
    for (litedb *db : {&a_, &b_, &c_}) {
      ASSERT_EQ(db->litedb_open(), Status::STATUS_OK);
    }
    ASSERT_EQ(sqlite3_create_module_v2(a_.get_db_handler(), "hook", &module_,
                                       &hook_, nullptr),
              SQLITE_OK);
  }
  static bool temp_open(litedb &db) {
    return connection_state::rows(db.get_db_handler(), "PRAGMA database_list")
               .find("|temp|") != std::string::npos;
  }
  static std::string foreign_keys(litedb &db) {
    return connection_state::rows(db.get_db_handler(), "PRAGMA foreign_keys");
  }
  // A text whose second statement connects `hook` before SQLite asks the
  // authorizer about it (a DELETE does), then would open the temp database
  // unless that is denied.
  static constexpr const char *kTailThroughHook =
      "SELECT 1; DELETE FROM hook WHERE 1 IN (SELECT 1 FROM "
      "temp.sqlite_master)";

  std::string a_name_ = path("a.db");
  std::string b_name_ = path("b.db");
  std::string c_name_ = path("c.db");
  litedb a_{a_name_};
  litedb b_{b_name_};
  litedb c_{c_name_};
  sqlite3_module module_ = hook_table::module();
  hook_table::Hook hook_;
};

// A compile may run another handle's exec_sql (a module's connect may):
// each call puts back the judge it found.
TEST_F(JudgeTest, a_judge_nested_on_another_handle_leaves_the_outer_one) {
  Status nested = Status::STATUS_ERR;
  hook_.on_connect = [&] { nested = b_.exec_sql("PRAGMA foreign_keys=ON"); };
  CaptureStderr();
  EXPECT_EQ(a_.exec_sql(kTailThroughHook), Status::STATUS_DB_ERR_PREPARE);
  EXPECT_EQ(GetCapturedStderr(), kPrepareFailed);
  EXPECT_EQ(nested, Status::STATUS_OK) << "the hook did not run";
  EXPECT_EQ(foreign_keys(b_), "1");
  EXPECT_FALSE(temp_open(a_)) << "the rest of the outer compile was not judged";
}

// What follows the first statement is denied at SQLite's first question,
// so its compile stops before it connects a table it names later on.
TEST_F(JudgeTest, the_tail_stops_before_it_connects_a_table) {
  ASSERT_EQ(a_.exec_sql("CREATE TABLE t(x)"), Status::STATUS_OK);
  int connects = 0;
  hook_.on_connect = [&] { ++connects; };
  CaptureStderr();
  EXPECT_EQ(
      a_.exec_sql("SELECT 1; DELETE FROM t WHERE x IN (SELECT a FROM hook)"),
      Status::STATUS_DB_ERR_PREPARE);
  EXPECT_EQ(GetCapturedStderr(), kPrepareFailed);
  EXPECT_EQ(connects, 0);
  EXPECT_EQ(a_.exec_sql("SELECT * FROM hook"), Status::STATUS_OK);
  EXPECT_EQ(connects, 1) << "the hook does not count its connects";
}

// The authorizer acts only for the connection being judged: another
// handle's connection, prepared on meanwhile, is not held off.
TEST_F(JudgeTest, a_judge_holds_off_its_own_connection_only) {
  int direct = SQLITE_ERROR;
  hook_.on_connect = [&] {
    direct = sqlite3_exec(c_.get_db_handler(), "PRAGMA foreign_keys=ON",
                          nullptr, nullptr, nullptr);
  };
  EXPECT_EQ(a_.exec_sql("SELECT * FROM hook"), Status::STATUS_OK);
  EXPECT_EQ(direct, SQLITE_OK) << "the hook did not run";
  EXPECT_EQ(foreign_keys(c_), "1");
}

// A call on the object from inside its own call would overwrite its one
// statement slot: from a module's connect during the compile, or from a
// function during the step, it is refused and runs nothing.
TEST_F(JudgeTest, a_call_from_inside_its_own_compile_is_refused) {
  Status nested = Status::STATUS_ERR;
  hook_.on_connect = [&] { nested = a_.exec_sql("PRAGMA foreign_keys=ON"); };
  CaptureStderr();
  EXPECT_EQ(a_.exec_sql("SELECT * FROM hook"), Status::STATUS_OK);
  EXPECT_EQ(GetCapturedStderr(), kPrepareFailed);
  EXPECT_EQ(nested, Status::STATUS_DB_ERR_PREPARE) << "the hook did not run";
  EXPECT_EQ(foreign_keys(a_), "0");
}

TEST_F(LitedbTest, a_call_from_inside_its_own_step_is_refused) {
  const sqlite3_int64 memory_before = sqlite3_memory_used();
  {
    std::string name = path();
    litedb db(name);
    ASSERT_EQ(db.litedb_open(), Status::STATUS_OK);
    ASSERT_EQ(db.exec_sql("CREATE TABLE t(x)"), Status::STATUS_OK);
    struct Inner {
      litedb *db = nullptr;
      Status status = Status::STATUS_ERR;
    } inner{&db};
    ASSERT_EQ(sqlite3_create_function(
                  db.get_db_handler(), "reenter", 0, SQLITE_UTF8, &inner,
                  [](sqlite3_context *ctx, int, sqlite3_value **) {
                    auto *in = static_cast<Inner *>(sqlite3_user_data(ctx));
                    in->status = in->db->exec_sql("INSERT INTO t VALUES(1)");
                    sqlite3_result_int(ctx, 1);
                  },
                  nullptr, nullptr),
              SQLITE_OK);
    CaptureStderr();
    EXPECT_EQ(db.exec_sql("SELECT reenter()"), Status::STATUS_DB_ERR_STEP);
    EXPECT_EQ(GetCapturedStderr(), std::string(kPrepareFailed) + kStepFailed);
    EXPECT_EQ(inner.status, Status::STATUS_DB_ERR_PREPARE);
    EXPECT_EQ(
        connection_state::rows(db.get_db_handler(), "SELECT count(*) FROM t"),
        "0");
    EXPECT_EQ(db.exec_sql("INSERT INTO t VALUES(2)"), Status::STATUS_OK)
        << "the outer call's statement was left behind";
  }
  EXPECT_EQ(sqlite3_memory_used(), memory_before) << "a statement leaked";
}

// Two handles judging on two threads at once, each compile paused inside
// the other's: each thread sees its own judge only.
TEST_F(JudgeTest, judges_on_two_threads_keep_apart) {
  using namespace std::chrono_literals;
  std::promise<void> a_inside;
  std::promise<void> a_go;
  std::promise<void> b_inside;
  std::promise<void> b_go;
  std::future<void> a_paused = a_inside.get_future();
  std::future<void> b_paused = b_inside.get_future();
  hook_.on_connect = [&] {
    a_inside.set_value();
    a_go.get_future().wait();
  };
  hook_table::Hook b_hook{[&] {
    b_inside.set_value();
    b_go.get_future().wait();
  }};
  ASSERT_EQ(sqlite3_create_module_v2(b_.get_db_handler(), "hook", &module_,
                                     &b_hook, nullptr),
            SQLITE_OK);
  Status a_result = Status::STATUS_ERR;
  Status b_result = Status::STATUS_ERR;
  CaptureStderr();
  std::thread first([&] { a_result = a_.exec_sql(kTailThroughHook); });
  const bool a_waits = a_paused.wait_for(10s) == std::future_status::ready;
  std::thread second;
  bool b_waits = false;
  if (a_waits) {
    second = std::thread([&] { b_result = b_.exec_sql("SELECT * FROM hook"); });
    b_waits = b_paused.wait_for(10s) == std::future_status::ready;
  }
  // a's compile goes on while b's is judged on the other thread.
  a_go.set_value();
  first.join();
  b_go.set_value();
  if (second.joinable()) second.join();
  EXPECT_EQ(GetCapturedStderr(), kPrepareFailed);
  ASSERT_TRUE(a_waits && b_waits)
      << "a hook did not run: the test shows nothing";
  EXPECT_EQ(a_result, Status::STATUS_DB_ERR_PREPARE);
  EXPECT_EQ(b_result, Status::STATUS_OK);
  EXPECT_FALSE(temp_open(a_)) << "a's compile saw b's judge";
}

// A database another program made, holding full-text and r-tree tables
// written through a plain connection: a fresh litedb connects each table
// when a statement first names it, which is while the text is judged.
// fts4's rows stand in many segments (one per transaction) with long
// doclists, which is where a wrong page size shows.
struct ModuleTable {
  const char *name;
  const char *table;
  const char *count;     // of what the other program wrote: kModuleRows
  const char *insert;    // one row more
  const char *inserted;  // of that row: 1
  // Rewrites the table, in a layout that depends on what SQLite told the
  // module when it connected (fts3 sizes its nodes by the page size).
  const char *rewrite;
};

constexpr int kModuleRows = 3000;

class ModuleDatabase : public LitedbTest,
                       public ::testing::WithParamInterface<ModuleTable> {
 protected:
  static void SetUpTestSuite() {
    made_ = new TempDir;
    Db db(made_->file("modules.db"));
    ASSERT_TRUE(module_tables::make(db.get(), kModuleRows))
        << sqlite3_errmsg(db.get());
  }
  static void TearDownTestSuite() {
    delete made_;
    made_ = nullptr;
  }
  void SetUp() override {
    std::filesystem::copy_file(made_->file("modules.db"), path());
  }
  // The rows another connection reads.
  std::string plain(const char *sql) { return Db(path()).query(sql); }

  static inline TempDir *made_ = nullptr;
};

TEST_P(ModuleDatabase, status_depends_on_what_the_table_holds) {
  const ModuleTable &m = GetParam();
  ASSERT_EQ(plain(m.count), std::to_string(kModuleRows));
  for (const char *op : {"<>", "="}) {
    SCOPED_TRACE(op);
    std::string name = path();
    litedb db(name);
    ASSERT_EQ(db.litedb_open(), Status::STATUS_OK);
    const Status expected =
        *op == '=' ? Status::STATUS_DB_ERR_STEP : Status::STATUS_OK;
    CaptureStderr();
    EXPECT_EQ(db.exec_sql(std::string("SELECT 1 WHERE (") + m.count + ") " +
                          op + " " + std::to_string(kModuleRows)),
              expected);
    EXPECT_EQ(GetCapturedStderr(), stderr_line(expected));
  }
}

TEST_P(ModuleDatabase, insert_is_read_back_by_a_plain_connection) {
  const ModuleTable &m = GetParam();
  {
    std::string name = path();
    litedb db(name);
    ASSERT_EQ(db.litedb_open(), Status::STATUS_OK);
    CaptureStderr();
    EXPECT_EQ(db.exec_sql(m.insert), Status::STATUS_OK);
    EXPECT_EQ(GetCapturedStderr(), "");
  }
  EXPECT_EQ(plain(m.inserted), "1");
  EXPECT_EQ(plain(m.count), std::to_string(kModuleRows));
  EXPECT_EQ(plain("PRAGMA integrity_check"), "ok");
}

// No text, then texts refused for a second statement that names table t
// (SQLite connects t for some of them before it asks the authorizer).
std::vector<std::string> refused_naming(const std::string &t) {
  std::vector<std::string> texts = {""};
  for (const char *second : {"SELECT * FROM # WHERE 0", "DELETE FROM # WHERE 0",
                             "INSERT INTO # SELECT * FROM # WHERE 0"}) {
    std::string text = std::string("SELECT 1; ") + second;
    for (std::size_t at = text.find('#'); at != std::string::npos;
         at = text.find('#'))
      text.replace(at, 1, t);
    texts.push_back(text);
  }
  return texts;
}

// After a refused text that named the table, the borrower's statements
// read what a plain connection reads, and write the same bytes: a table
// connected while the text was judged has what SQLite gives it.
TEST_P(ModuleDatabase, borrower_does_what_a_plain_connection_does) {
  const ModuleTable &m = GetParam();
  const std::string expected = plain(m.count);
  {
    Db db(path());
    db.exec(m.rewrite);
  }
  const std::string rewritten = testsupport::read_file(path());
  for (const std::string &refused : refused_naming(m.table)) {
    SCOPED_TRACE("after [" + refused + "]");
    std::filesystem::remove(path());
    std::filesystem::copy_file(made_->file("modules.db"), path());
    std::string name = path();
    litedb db(name);
    ASSERT_EQ(db.litedb_open(), Status::STATUS_OK);
    if (!refused.empty()) {
      CaptureStderr();
      EXPECT_EQ(db.exec_sql(refused), Status::STATUS_DB_ERR_PREPARE);
      EXPECT_EQ(GetCapturedStderr(), kPrepareFailed);
    }
    sqlite3 *const conn = db.get_db_handler();
    EXPECT_EQ(connection_state::rows(conn, m.count), expected);
    EXPECT_EQ(sqlite3_exec(conn, m.rewrite, nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_TRUE(testsupport::read_file(path()) == rewritten)
        << "the file differs from what a plain connection writes";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modules, ModuleDatabase,
    ::testing::Values(
        ModuleTable{"fts3", "f3",
                    "SELECT count(*) FROM f3 WHERE f3 MATCH 'alpha beta'",
                    "INSERT INTO f3 VALUES('hello world')",
                    "SELECT count(*) FROM f3 WHERE f3 MATCH 'hello'",
                    "INSERT INTO f3(f3) VALUES('optimize')"},
        ModuleTable{"fts4", "f4",
                    "SELECT count(*) FROM f4 WHERE f4 MATCH 'alpha beta'",
                    "INSERT INTO f4 VALUES('hello world')",
                    "SELECT count(*) FROM f4 WHERE f4 MATCH 'hello'",
                    "INSERT INTO f4(f4) VALUES('optimize')"},
        ModuleTable{"fts5", "f5",
                    "SELECT count(*) FROM f5 WHERE f5 MATCH 'alpha beta'",
                    "INSERT INTO f5 VALUES('hello world')",
                    "SELECT count(*) FROM f5 WHERE f5 MATCH 'hello'",
                    "INSERT INTO f5(f5) VALUES('optimize')"},
        ModuleTable{"rtree", "r", "SELECT count(*) FROM r WHERE x0 >= 0",
                    "INSERT INTO r VALUES(-1, -5, -4)",
                    "SELECT count(*) FROM r WHERE x0 < 0",
                    "DELETE FROM r WHERE id % 3 = 0"}),
    testsupport::CaseName());

}  // namespace
