// SPDX-License-Identifier: MIT
//
// Runs the built litedb-setup as a user would: in a directory of its own,
// checking both streams and the exit status byte for byte.
#include <gtest/gtest.h>
#include <litedb/version.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace fs = std::filesystem;
using testsupport::Db;
using testsupport::RunResult;
using testsupport::TempDir;

namespace {

// gtest finds it by argument-dependent lookup, which the check cannot see.
using testsupport::operator<<;  // NOLINT(misc-unused-using-decls)
using testsupport::describe;
using testsupport::Outcome;
using testsupport::outcome_of;

// Every run here is checked by the test wrapper (valgrind in CI) when one is
// set.
constexpr auto kWrapped = testsupport::Wrapper::test_wrapper;

constexpr const char *kUsersColumns = "id|INTEGER|1,name|TEXT|0,age|INTEGER|0";

// Each test runs the program in a fresh directory so that what it created is
// exactly what the directory holds afterwards. The executable is copied to a
// directory of its own that user nobody can reach, for the tests that drop
// privileges.
class CliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bin_ = new TempDir;
    exe_ = bin_->file("litedb-setup");
    fs::copy_file(LITEDB_SETUP_EXE, exe_);
    testsupport::open_up(bin_->path());
  }
  static void TearDownTestSuite() {
    delete bin_;
    bin_ = nullptr;
  }
  void SetUp() override { testsupport::open_up(dir_.path()); }

  RunResult run_setup(std::vector<std::string> args, bool as_nobody = false) {
    args.insert(args.begin(), exe_);
    testsupport::RunOptions options;
    options.as_nobody = as_nobody;
    return testsupport::run(args, dir_.path(), kWrapped, options);
  }
  // Runs the program with its sleeps counted and skipped: a lock held
  // throughout outlasts its busy timeout at once. See slept().
  RunResult run_skipping_sleeps(std::vector<std::string> args,
                                testsupport::RunOptions options = {}) {
    args.insert(args.begin(), exe_);
    options.env = testsupport::sleep_counting_env(LITEDB_FAULT_SHIM, exe_,
                                                  sleeps_file(), true);
    return testsupport::run(args, dir_.path(), kWrapped, options);
  }
  testsupport::Sleeps slept() const {
    return testsupport::sleeps_in(sleeps_file());
  }
  std::string sleeps_file() const { return aside_.file("sleeps"); }
  std::string users_columns(const std::string &name) {
    Db db(dir_.file(name), SQLITE_OPEN_READONLY);
    return db.query("SELECT name, type, pk FROM pragma_table_info('users')");
  }

  TempDir dir_;
  TempDir aside_;  // what the tests keep out of dir_
  static inline TempDir *bin_ = nullptr;
  static inline std::string exe_;
};

// No path: nothing, or nothing after the options. The usage line, without
// a newline, and no file touched.
struct NoPathCase {
  const char *name;
  std::vector<std::string> args;
};

class CliNoPath : public CliTest,
                  public ::testing::WithParamInterface<NoPathCase> {};

TEST_P(CliNoPath, prints_the_usage_without_newline) {
  const RunResult r = run_setup(GetParam().args);
  EXPECT_EQ(outcome_of(r), Outcome::usage) << describe(r);
  EXPECT_TRUE(dir_.entries().empty());
}

INSTANTIATE_TEST_SUITE_P(Args, CliNoPath,
                         ::testing::Values(NoPathCase{"no_argument", {}},
                                           // "--" is no path at all.
                                           NoPathCase{"dash_dash_alone",
                                                      {"--"}}),
                         testsupport::CaseName());

TEST_F(CliTest, second_run_keeps_table_and_rows) {
  ASSERT_EQ(run_setup({"users.db"}).exit_status, 0);
  Db(dir_.file("users.db")).exec("INSERT INTO users VALUES(7, 'ann', 41)");

  const RunResult r = run_setup({"users.db"});
  EXPECT_EQ(outcome_of(r), Outcome::created) << describe(r);
  EXPECT_EQ(Db(dir_.file("users.db")).query("SELECT * FROM users"), "7|ann|41");
  EXPECT_EQ(users_columns("users.db"), kUsersColumns);
}

TEST_F(CliTest, existing_users_table_with_other_columns_is_left_alone) {
  const std::string schema = "CREATE TABLE users (login TEXT, uid BLOB)";
  Db(dir_.file("users.db")).exec(schema + "; INSERT INTO users VALUES('x', 1)");
  const std::string before = testsupport::read_file(dir_.file("users.db"));

  const RunResult r = run_setup({"users.db"});
  EXPECT_EQ(outcome_of(r), Outcome::created) << describe(r);
  EXPECT_TRUE(testsupport::read_file(dir_.file("users.db")) == before)
      << "the file changed";
}

TEST_F(CliTest, file_that_is_not_a_database_is_reported_and_kept) {
  const std::string text = "name,age\nann,41\n";
  testsupport::write_file(dir_.file("notes.csv"), text);

  const RunResult r = run_setup({"notes.csv"});
  EXPECT_EQ(outcome_of(r), Outcome::prepare_failed) << describe(r);
  EXPECT_EQ(testsupport::read_file(dir_.file("notes.csv")), text);
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"notes.csv"});
}

// SQLite takes a file shorter than two bytes for an empty database and
// writes one over it; from two bytes on, a file that is not a database is
// reported and kept.
struct ShortFileCase {
  const char *name;
  const char *contents;
  Outcome outcome;
};

class CliShortFile : public CliTest,
                     public ::testing::WithParamInterface<ShortFileCase> {};

TEST_P(CliShortFile, becomes_a_database_below_two_bytes) {
  const ShortFileCase &c = GetParam();
  testsupport::write_file(dir_.file("short.db"), c.contents);
  const RunResult r = run_setup({"short.db"});
  EXPECT_EQ(outcome_of(r), c.outcome) << describe(r);
  if (c.outcome == Outcome::created) {
    EXPECT_EQ(users_columns("short.db"), kUsersColumns);
  } else {
    EXPECT_EQ(testsupport::read_file(dir_.file("short.db")), c.contents);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, CliShortFile,
    ::testing::Values(ShortFileCase{"empty", "", Outcome::created},
                      ShortFileCase{"one_byte", "x", Outcome::created},
                      ShortFileCase{"two_bytes", "xy",
                                    Outcome::prepare_failed}),
    testsupport::CaseName());

TEST_F(CliTest, memory_database_creates_no_file) {
  const RunResult r = run_setup({":memory:"});
  EXPECT_EQ(outcome_of(r), Outcome::created) << describe(r);
  EXPECT_TRUE(dir_.entries().empty());
}

// Names that must create exactly the file they spell, holding `users`.
struct NameCase {
  const char *name;
  std::vector<std::string> args;
  const char *file = nullptr;  // the file it makes, if not the first
                               // argument
};

class CliName : public CliTest,
                public ::testing::WithParamInterface<NameCase> {};

TEST_P(CliName, creates_exactly_that_file_with_users) {
  const NameCase &c = GetParam();
  const std::string name = c.file != nullptr ? c.file : c.args.front();
  const RunResult r = run_setup(c.args);
  EXPECT_EQ(outcome_of(r), Outcome::created) << describe(r);
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{name});
  EXPECT_EQ(users_columns(name), kUsersColumns);
  EXPECT_EQ(Db(dir_.file(name)).query("PRAGMA integrity_check"), "ok");
}

INSTANTIATE_TEST_SUITE_P(
    Names, CliName,
    ::testing::Values(
        NameCase{"plain", {"users.db"}},
        NameCase{"extra_arguments_ignored", {"users.db", "extra", "--help"}},
        NameCase{"spaces", {"my users.db"}},
        NameCase{"not_utf8", {"caf\xe9-\xff.db"}},
        NameCase{"newline", {"two\nlines.db"}},
        // "-" alone is a path; "--" hands on the next argument as one.
        NameCase{"dash", {"-"}},
        NameCase{"after_dash_dash", {"--", "users.db"}, "users.db"},
        NameCase{"leading_dash_after_dash_dash", {"--", "--help"}, "--help"},
        NameCase{"dash_dash_after_dash_dash", {"--", "--"}, "--"},
        NameCase{"leading_colon", {":users.db"}},
        // Without care SQLite reads these as URIs: a different file, or
        // locking switched off, or a read-only open of a missing file.
        NameCase{"file_prefix", {"file:users.db"}},
        NameCase{"file_uri_nolock", {"file:users.db?nolock=1"}},
        NameCase{"file_uri_mode_ro", {"file:users.db?mode=ro"}},
        NameCase{"file_uri_vfs", {"file:users.db?vfs=unix-none"}}),
    testsupport::CaseName());

// The options, as the system's other tools give them: --help (with more
// after it too) and --version on standard output, exit 0; any other first
// argument that begins with '-' (but "-" alone) is refused with the usage,
// --help's text, on standard error. None touches a file.
struct OptionCase {
  const char *name;
  std::vector<std::string> args;
  int exit_status;
  bool help_on_stdout;  // else on stderr, or the version
};

class CliOption : public CliTest,
                  public ::testing::WithParamInterface<OptionCase> {};

TEST_P(CliOption, answers_and_touches_no_file) {
  const OptionCase &c = GetParam();
  const std::string help = run_setup({"--help"}).out;
  const RunResult r = run_setup(c.args);
  EXPECT_EQ(r.exit_status, c.exit_status) << describe(r);
  if (c.exit_status == 0 && !c.help_on_stdout) {
    EXPECT_EQ(r.out,
              std::string("litedb-setup ") + LITEDB_VERSION_STRING + "\n");
    EXPECT_EQ(r.err, "");
  } else {
    const std::string &shown = c.help_on_stdout ? r.out : r.err;
    EXPECT_EQ(shown, help);
    EXPECT_EQ(
        shown.compare(0, std::strlen(testsupport::kHelp), testsupport::kHelp),
        0)
        << shown;
    EXPECT_EQ(c.help_on_stdout ? r.err : r.out, "");
  }
  EXPECT_TRUE(dir_.entries().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Options, CliOption,
    ::testing::Values(
        OptionCase{"help", {"--help"}, 0, true},
        OptionCase{"help_then_a_path", {"--help", "users.db"}, 0, true},
        OptionCase{"version", {"--version"}, 0, false},
        OptionCase{"misspelt", {"--halp"}, 255, false},
        OptionCase{"short_h", {"-h"}, 255, false},
        OptionCase{"short_v", {"-v"}, 255, false},
        OptionCase{"unknown_then_a_path", {"-x", "users.db"}, 255, false}),
    testsupport::CaseName());

// Paths that cannot be opened as a database file.
struct BadPathCase {
  const char *name;
  std::string arg;
};

class CliBadPath : public CliTest,
                   public ::testing::WithParamInterface<BadPathCase> {};

TEST_P(CliBadPath, fails_to_open_and_exits_255) {
  fs::create_directory(dir_.file("sub"));
  ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0666), 0);
  fs::create_symlink("loop2", dir_.file("loop1"));
  fs::create_symlink("loop1", dir_.file("loop2"));
  const auto before = dir_.entries();

  const RunResult r = run_setup({GetParam().arg});
  EXPECT_EQ(outcome_of(r), Outcome::open_failed) << describe(r);
  EXPECT_EQ(dir_.entries(), before);
  EXPECT_TRUE(fs::is_empty(dir_.file("sub")));
}

std::vector<BadPathCase> bad_paths() {
  std::vector<BadPathCase> cases = {{"empty", ""},
                                    {"missing_directory", "nowhere/users.db"},
                                    {"directory", "sub"},
                                    {"fifo", "fifo"},
                                    {"symlink_loop", "loop1"},
                                    {"name_too_long", std::string(300, 'n')}};
  for (const testsupport::NamedPath &p : testsupport::kDirectoryPaths)
    cases.push_back({p.name, p.path});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Paths, CliBadPath, ::testing::ValuesIn(bad_paths()),
                         testsupport::CaseName());

// Each part is short enough for the kernel, the whole is longer than the
// full path SQLite accepts (512 bytes).
TEST_F(CliTest, path_longer_than_sqlite_accepts_fails_to_open) {
  const std::string deep = std::string(200, 'p') + "/" + std::string(200, 'q');
  fs::create_directories(dir_.file(deep));
  const RunResult r = run_setup({deep + "/" + std::string(200, 'r') + ".db"});
  EXPECT_EQ(outcome_of(r), Outcome::open_failed) << describe(r);
  EXPECT_TRUE(fs::is_empty(dir_.file(deep)));
}

// Like any tool that creates a file, it follows a symbolic link to a file
// that does not exist yet and creates the file it points to.
TEST_F(CliTest, dangling_symlink_creates_its_target) {
  fs::create_symlink("target.db", dir_.file("link.db"));
  const RunResult r = run_setup({"link.db"});
  EXPECT_EQ(outcome_of(r), Outcome::created) << describe(r);
  EXPECT_TRUE(fs::is_symlink(dir_.file("link.db")));
  EXPECT_EQ(users_columns("target.db"), kUsersColumns);
}

// A file, or the directory it is in, that nobody may write to. In such a
// directory no new file and no journal can be made. Only a database that
// already holds `users` is ready, and the file stays as it was. Root ignores
// file modes, so these run as nobody when the tests run as root.
struct ReadOnlyCase {
  const char *name;
  bool directory;    // the directory read-only, else the file
  const char *seed;  // SQL for an existing database, or null for none
  Outcome outcome;
};

class CliReadOnly : public CliTest,
                    public ::testing::WithParamInterface<ReadOnlyCase> {};

TEST_P(CliReadOnly, outcome_as_nobody) {
  const ReadOnlyCase &c = GetParam();
  const std::string ro = dir_.file("ro");
  fs::create_directory(ro);
  testsupport::open_up(ro);
  const std::string db = ro + "/users.db";
  if (c.seed != nullptr) {
    Db(db).exec(c.seed);
    ASSERT_EQ(chmod(db.c_str(), c.directory ? 0666 : 0444), 0);
  }
  if (c.directory) {
    ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
  }
  const std::string before = testsupport::read_file(db);

  const RunResult r = run_setup({"ro/users.db"}, /*as_nobody=*/true);
  EXPECT_EQ(outcome_of(r), c.outcome) << describe(r);
  EXPECT_TRUE(testsupport::read_file(db) == before) << "the file changed";
  EXPECT_EQ(fs::exists(db), c.seed != nullptr);
}

constexpr const char *kUsersTable =
    "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT, age INTEGER)";

INSTANTIATE_TEST_SUITE_P(
    Modes, CliReadOnly,
    ::testing::Values(
        ReadOnlyCase{"file_without_users", false,
                     "CREATE TABLE other(x); INSERT INTO other VALUES(1)",
                     Outcome::step_failed},
        ReadOnlyCase{"file_with_users", false, kUsersTable, Outcome::created},
        ReadOnlyCase{"directory_new_file", true, nullptr, Outcome::open_failed},
        ReadOnlyCase{"directory_database_without_users", true,
                     "CREATE TABLE other(x)", Outcome::step_failed},
        ReadOnlyCase{"directory_database_with_users", true,
                     "CREATE TABLE users(id INTEGER PRIMARY KEY)",
                     Outcome::created},
        // SQLite must create PATH-shm beside a WAL database to read it.
        ReadOnlyCase{"directory_wal_database_with_users", true,
                     "PRAGMA journal_mode=WAL; "
                     "CREATE TABLE users(id INTEGER PRIMARY KEY)",
                     Outcome::prepare_failed}),
    testsupport::CaseName());

// Another connection holds a lock while the program runs, and until it has
// ended. Where the program needs more than the other connection allows, it
// waits its whole busy timeout and then gives up, the file unchanged; where
// the lock does not stand in its way it succeeds without waiting.
class CliLocked : public CliTest,
                  public ::testing::WithParamInterface<testsupport::LockCase> {
};

TEST_P(CliLocked, outcome_under_another_connections_lock) {
  const testsupport::LockCase &c = GetParam();
  const Outcome outcome = c.status == Status::STATUS_OK ? Outcome::created
                          : c.status == Status::STATUS_DB_ERR_PREPARE
                              ? Outcome::prepare_failed
                              : Outcome::step_failed;
  Db other(dir_.file("shared.db"));
  other.exec("CREATE TABLE other(x); INSERT INTO other VALUES(1);");
  if (c.table_exists) other.exec("CREATE TABLE users(id INTEGER PRIMARY KEY)");
  // Read before the lock is taken: closing any descriptor of the file drops
  // this process's locks on it.
  const std::string before = testsupport::read_file(dir_.file("shared.db"));
  other.exec(c.hold.sql);

  const RunResult r = run_skipping_sleeps({"shared.db"});
  EXPECT_EQ(outcome_of(r), outcome) << describe(r);
  const testsupport::Sleeps s = slept();
  if (outcome == Outcome::created) {
    EXPECT_EQ(s.count, 0) << "it waited for a lock it did not need";
  } else {
    EXPECT_EQ(s.microseconds, testsupport::kCommandBusyTimeoutUs)
        << "it did not wait its busy timeout, once";
  }

  other.exec("ROLLBACK");
  EXPECT_TRUE(testsupport::read_file(dir_.file("shared.db")) == before)
      << "the run changed the file";
  EXPECT_EQ(other.query("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(other.query("SELECT x FROM other"), "1");
}

INSTANTIATE_TEST_SUITE_P(Locks, CliLocked,
                         ::testing::ValuesIn(testsupport::kLockCases),
                         testsupport::CaseName());

// Both streams into one pipe, as in `litedb-setup PATH > log 2>&1`, a cron
// mail or a CI log: each message must be there in the order it was made.
// A case for each outcome, and what makes it.
struct MergedCase {
  const char *name;
  Outcome outcome;
  // Another connection holds a write lock on users.db throughout, which
  // the run waits for (its sleeps skipped) and then fails at.
  bool locked;
  std::vector<std::string> args;
  const char *text = nullptr;  // written to users.db first, when not null
};

class CliMerged : public CliTest,
                  public ::testing::WithParamInterface<MergedCase> {};

TEST_P(CliMerged, messages_come_in_run_order) {
  const MergedCase &c = GetParam();
  if (c.text != nullptr) testsupport::write_file(dir_.file("users.db"), c.text);
  std::unique_ptr<Db> other;
  if (c.locked) {
    other = std::make_unique<Db>(dir_.file("users.db"));
    other->exec("CREATE TABLE other(x); BEGIN IMMEDIATE;");
  }
  testsupport::RunOptions options;
  options.merge_streams = true;
  const RunResult r = run_skipping_sleeps(c.args, options);

  const testsupport::KnownOutcome *const expected =
      testsupport::known(c.outcome);
  ASSERT_NE(expected, nullptr);
  EXPECT_EQ(r.out, expected->result.out + expected->result.err);
  EXPECT_EQ(r.exit_status, expected->result.exit_status);
  // Only the run that meets the other connection's lock waits for it.
  if (c.locked) {
    EXPECT_EQ(slept().microseconds, testsupport::kCommandBusyTimeoutUs);
  } else {
    EXPECT_EQ(slept().count, 0);
  }
}

const MergedCase kMergedCases[] = {
    {"usage", Outcome::usage, false, {}},
    {"created", Outcome::created, false, {"users.db"}},
    {"open_failed", Outcome::open_failed, false, {"nowhere/users.db"}},
    {"prepare_failed",
     Outcome::prepare_failed,
     false,
     {"users.db"},
     "name,age\nann,41\n"},
    {"step_failed", Outcome::step_failed, true, {"users.db"}},
};

INSTANTIATE_TEST_SUITE_P(Outcomes, CliMerged, ::testing::ValuesIn(kMergedCases),
                         testsupport::CaseName());

TEST(CliMergedCases, cover_every_outcome) {
  for (const testsupport::KnownOutcome &s : testsupport::known_outcomes()) {
    EXPECT_TRUE(std::any_of(
        std::begin(kMergedCases), std::end(kMergedCases),
        [&](const MergedCase &c) { return c.outcome == s.outcome; }))
        << s.name;
  }
}

// `litedb-setup app.db 1<>app.db` or `2<>app.db`: the messages of that
// stream land at the start of the database file itself, over its header.
// The first message to standard output comes before the table creation,
// which then fails, whatever the file held; standard error hears only of
// failures, here of a file that is not a database. The run exits 255, and
// the file holds the messages.
struct IntoDatabaseCase {
  const char *name;
  int stream;           // 1 or 2
  const char *seed;     // SQL for an existing database, "" for an empty file
  const char *text;     // or the file's contents, when not null
  const char *written;  // at the start of the file afterwards
};

class CliStreamIntoDatabase
    : public CliTest,
      public ::testing::WithParamInterface<IntoDatabaseCase> {};

TEST_P(CliStreamIntoDatabase, overwrites_the_file_and_the_run_fails) {
  const IntoDatabaseCase &c = GetParam();
  const std::string db = dir_.file("app.db");
  testsupport::write_file(db, c.text != nullptr ? c.text : "");
  if (*c.seed != '\0') Db(db).exec(c.seed);
  testsupport::RunOptions options;
  (c.stream == 1 ? options.stdout_file : options.stderr_file) = db;
  const RunResult r =
      testsupport::run({exe_, "app.db"}, dir_.path(), kWrapped, options);
  EXPECT_EQ(r.exit_status, 255) << describe(r);
  EXPECT_EQ(testsupport::read_file(db).substr(0, std::strlen(c.written)),
            c.written);
}

const std::string kPrepareFailedLines =
    std::string(testsupport::kPrepareFailed) + testsupport::kCreateFailed;

INSTANTIATE_TEST_SUITE_P(
    Files, CliStreamIntoDatabase,
    ::testing::Values(
        IntoDatabaseCase{"stdout_empty_file", 1, "", nullptr,
                         testsupport::kOpened},
        IntoDatabaseCase{"stdout_database_without_users", 1,
                         "CREATE TABLE other(x)", nullptr,
                         testsupport::kOpened},
        IntoDatabaseCase{"stdout_database_with_users", 1,
                         "CREATE TABLE users(id)", nullptr,
                         testsupport::kOpened},
        // Only a failure writes there: here the file is not a database.
        IntoDatabaseCase{"stderr_file_that_is_not_a_database", 2, "",
                         "name,age\nann,41\n", kPrepareFailedLines.c_str()}),
    testsupport::CaseName());

// SQLite's own behaviours, which the command keeps and its manual states.

TEST_F(CliTest, view_named_users_counts_as_existing) {
  Db(dir_.file("v.db")).exec("CREATE VIEW users AS SELECT 1 AS id");
  const RunResult r = run_setup({"v.db"});
  EXPECT_EQ(outcome_of(r), Outcome::created) << describe(r);
  EXPECT_EQ(Db(dir_.file("v.db")).query("SELECT type FROM sqlite_schema"),
            "view");
}

TEST_F(CliTest, write_error_on_standard_output_is_not_reported) {
  testsupport::RunOptions options;
  options.stdout_file = "/dev/full";
  const RunResult r =
      testsupport::run({exe_, "users.db"}, dir_.path(), kWrapped, options);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(users_columns("users.db"), kUsersColumns);
}

// `litedb-setup app.db | head -1`, or a reader that has already gone: the
// messages cannot be written, and the database is prepared all the same.
struct ReaderGoneCase {
  const char *name;
  const char *seed;  // SQL for an existing database, or null for none
};

class CliStdoutReaderGone
    : public CliTest,
      public ::testing::WithParamInterface<ReaderGoneCase> {};

TEST_P(CliStdoutReaderGone, database_is_prepared_and_the_run_succeeds) {
  const ReaderGoneCase &c = GetParam();
  if (c.seed != nullptr) Db(dir_.file("app.db")).exec(c.seed);
  testsupport::RunOptions options;
  options.stdout_reader_gone = true;
  const RunResult r =
      testsupport::run({exe_, "app.db"}, dir_.path(), kWrapped, options);
  EXPECT_EQ(r.exit_status, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(users_columns("app.db"), kUsersColumns);
}

INSTANTIATE_TEST_SUITE_P(
    Files, CliStdoutReaderGone,
    ::testing::Values(ReaderGoneCase{"new_file", nullptr},
                      ReaderGoneCase{"database", "CREATE TABLE other(x)"}),
    testsupport::CaseName());

// SQLite opens an existing journal to see whether it must be rolled back;
// opening a FIFO blocks until something writes to it. Beside a database
// with no pages there is nothing to roll back, and SQLite deletes it.
struct FifoJournalCase {
  const char *name;
  const char *seed;  // SQL for an existing database, "" for an empty file,
                     // null for none
  bool waits;
};

class CliFifoJournal : public CliTest,
                       public ::testing::WithParamInterface<FifoJournalCase> {};

TEST_P(CliFifoJournal, waits_only_beside_a_database_with_pages) {
  const FifoJournalCase &c = GetParam();
  if (c.seed != nullptr) testsupport::write_file(dir_.file("f.db"), "");
  if (c.seed != nullptr && *c.seed != '\0') Db(dir_.file("f.db")).exec(c.seed);
  ASSERT_EQ(mkfifo(dir_.file("f.db-journal").c_str(), 0666), 0);
  testsupport::Child child =
      testsupport::start({exe_, "f.db"}, dir_.path(), kWrapped);
  ASSERT_TRUE(child.started());
  if (c.waits) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(child.ended()) << describe(child.wait());
    child.kill(SIGKILL);
    EXPECT_EQ(child.wait().exit_status, 128 + SIGKILL);
  } else {
    const RunResult r = child.wait();
    EXPECT_EQ(outcome_of(r), Outcome::created) << describe(r);
    EXPECT_EQ(dir_.entries(), std::vector<std::string>{"f.db"});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, CliFifoJournal,
    ::testing::Values(FifoJournalCase{"new_file", nullptr, false},
                      FifoJournalCase{"empty_file", "", false},
                      FifoJournalCase{"database", "CREATE TABLE other(x)",
                                      true}),
    testsupport::CaseName());

}  // namespace
